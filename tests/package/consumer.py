"""Imports the installed modules (argv[1]: the prefix) and uses them."""

import json
import os
import sys

import tilvane
import webviewRenderer

prefix = sys.argv[1]
for module in (tilvane, webviewRenderer):
    assert module.__file__.startswith(prefix + "/"), module.__file__
    # Its types in a stub-only package beside it, where type checkers look.
    stubs = os.path.join(os.path.dirname(module.__file__), module.__name__ + "-stubs")
    assert os.path.isfile(os.path.join(stubs, "__init__.pyi")), stubs

tilvane.add("twice", lambda value: value + value)
print("reply: " + tilvane.dispatchCommandLineArg(json.dumps({"request": "twice", "data": ["ab"]})))
assert webviewRenderer.selectFileDialog("no window") == ""
with open("/proc/self/maps") as maps:
    for line in maps:
        if "libtilvane.so" in line:
            print("library: " + line.split()[-1])
            break
