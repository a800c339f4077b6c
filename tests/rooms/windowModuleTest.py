#!/usr/bin/env python3
"""The window's module is loaded the first time a window is wanted, and only then.

Runs windowModuleProbe (linked with libtilvane.so, as applications are) with
and without a display, with the module hidden (a copy of the library in a
folder without the module, found first through LD_LIBRARY_PATH), and with a
module of another version of the library beside such a copy.
  windowModuleTest.py PROBE LIBRARY OTHER_VERSION_MODULE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_window import start_xvfb  # tests/python: a display of the test's own

PROBE, LIBRARY, OTHER_VERSION_MODULE = sys.argv[1:4]
FALLBACK = "INFO No display available, serving over HTTP instead"
NOT_LOADED = "WARN Cannot load the desktop module: "
REFUSED = "it was built for another version of tilvane"
HELD_PAGE = """<!DOCTYPE html><title>probe</title><script>
window.ui = {
  callFunction: function (name, args) {
    tilvane.call(JSON.stringify({request: "seen", data: [name + ":" + args], requestId: 1}));
  },
  applyResponse: function () {},
  rejectResponse: function () {}
};
</script>
"""


class WindowModuleTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tilvane-window-module-")
        self.addCleanup(shutil.rmtree, self.work)
        self.page = os.path.join(self.work, "index.html")
        with open(self.page, "w") as f:
            f.write(HELD_PAGE)

    def run_probe(self, what, display, module="own"):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "GDK_BACKEND",
                            "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH")}
        env.update(GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        if display is not None:
            env["DISPLAY"] = display
        if module != "own":
            alone = tempfile.mkdtemp(prefix="lib-", dir=self.work)
            real = os.path.realpath(LIBRARY)
            # Under the name the program asks for (the soname).
            for name in {os.path.basename(LIBRARY), "libtilvane.so.0"}:
                shutil.copyfile(real, os.path.join(alone, name))
            if module == "other version":
                shutil.copyfile(OTHER_VERSION_MODULE,
                                os.path.join(alone, os.path.basename(OTHER_VERSION_MODULE)))
            env["LD_LIBRARY_PATH"] = alone
        done = subprocess.run([PROBE, what, self.page], env=env, cwd=self.work, timeout=90,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_mode_and_mapping(self):
        # case | probe | display (None: none at all) | module ("own", "missing",
        #   "other version") | the probe's report | lines that must appear | lines that must not
        xvfb = start_xvfb(self)
        cases = [
            ("server mode never loads the window", "server", xvfb, "own",
             "dialog=[]\nuseHttpServer=1 webkit=0 module=0", [], [FALLBACK]),
            ("a window loads it", "desktop", xvfb, "own",
             "useHttpServer=0 webkit=1 module=1", [], [FALLBACK, NOT_LOADED, REFUSED]),
            ("no display: server mode, nothing loaded", "desktop", None, "own",
             "useHttpServer=1 webkit=0 module=0", [FALLBACK], [NOT_LOADED]),
            ("a display that cannot be opened: loaded, GTK says no", "desktop",
             "unix:/nonexistent/socket", "own", "useHttpServer=1 webkit=1 module=1", [FALLBACK],
             []),
            ("the module missing: server mode", "desktop", xvfb, "missing",
             "useHttpServer=1 webkit=0 module=0", [FALLBACK, NOT_LOADED], []),
            ("a module of another version: refused, server mode", "desktop", xvfb,
             "other version", "useHttpServer=1", [FALLBACK, REFUSED], [NOT_LOADED]),
        ]
        for name, what, display, module, report, present, absent in cases:
            with self.subTest(name):
                out = self.run_probe(what, display, module)
                self.assertIn(report, out)
                for line in present:
                    self.assertIn(line, out)
                for line in absent:
                    self.assertNotIn(line, out)

    def test_calls_before_the_window_reach_its_page(self):
        out = self.run_probe("held", start_xvfb(self))
        lines = out.splitlines()
        # Held by the library's call queue until the window, in its module, is ready.
        self.assertEqual(lines.count("useHttpServer=0 webkit=0 module=0"), 1, out)
        self.assertIn("useHttpServer=0 webkit=1 module=1", lines)
        self.assertTrue(any(line.startswith("WARN no page is ready and 2 calls wait for one: "
                                            "dropping the oldest") and '"a"' in line
                            for line in lines), out)
        self.assertEqual([line for line in lines if line.startswith("seen ")],
                         ["seen probe:b", "seen probe:c"], out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
