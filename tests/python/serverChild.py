"""A Python program that serves a page with tilvane, for test_server.

    serverChild.py <port> <page>
"""

import sys

import tilvane


def stopper(value):
    tilvane.stopHttpServer()
    return "stopping " + value


def missing_key():
    return {}["absent"]


def value_error():
    raise ValueError("bad value")


def interrupt():
    raise KeyboardInterrupt


port, page = int(sys.argv[1]), sys.argv[2]
tilvane.add("echo", lambda *args: "|".join(args))
tilvane.add("stopper", stopper)
tilvane.add("missingKey", missing_key)
tilvane.add("valueError", value_error)
tilvane.add("interrupt", interrupt)
tilvane.startHttpServer(page, port, "127.0.0.1", True)
print("startHttpServer returned", flush=True)
