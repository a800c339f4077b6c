"""A thread's calls reach a page in a real window (WebKitGTK under Xvfb),
stop() from that thread ends the window's loop, handlers that answer later
leave the page's other requests going, and Ctrl-C still ends the loop
(windowChild.py, a child process with its own display)."""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ["TILVANE_SOURCE_DIR"]
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "windowChild.py")
PUSHED_PAGE = """<!DOCTYPE html>
<script src="tilvane.js"></script>
<script>tilvane.register('clock', (tick) => tilvane.request('got', tick));</script>
"""
LOADED_PAGE = """<!DOCTYPE html>
<script src="tilvane.js"></script>
<script>tilvane.request('got', 'loaded');</script>
"""
# For each form: its request waits while another one is answered, until a
# third opens its gate.
LATER_PAGE = """<!DOCTYPE html>
<script src="tilvane.js"></script>
<script>
(async () => {
  for (const form of ['coroutine', 'future', 'thread']) {
    const waiting = tilvane.request(form);
    await tilvane.request('got', form + ' meanwhile ' + await tilvane.request('quick'));
    await tilvane.request('open', form);
    await tilvane.request('got', await waiting);
  }
})().catch((e) => tilvane.request('got', 'failed ' + e)).finally(() => tilvane.request('stop'));
</script>
"""


def start_xvfb(test):
    """A display of its own, ended with the test: its DISPLAY value."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)

    def end():
        server.terminate()
        server.wait(timeout=20)

    test.addCleanup(end)
    with os.fdopen(read) as numbers:
        number = numbers.readline().strip()  # written once the server is ready
    test.assertTrue(number, "Xvfb did not start")
    return ":" + number


class WindowTest(unittest.TestCase):
    def start_child(self, mode, page_text):
        folder = tempfile.TemporaryDirectory(prefix="tilvane-py-window-")
        self.addCleanup(folder.cleanup)
        page = os.path.join(folder.name, "index.html")
        with open(page, "w") as f:
            f.write(page_text)
        shutil.copy(os.path.join(SOURCE, "web", "tilvane.js"), folder.name)

        env = dict(os.environ, DISPLAY=start_xvfb(self), GSETTINGS_BACKEND="memory",
                   NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        child = subprocess.Popen([sys.executable, "-B", CHILD, mode, page], cwd=folder.name,
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        return child

    def test_a_thread_reaches_the_window_page_and_stops_the_window(self):
        child = self.start_child("push", PUSHED_PAGE)
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0, err)
        lines = [line for line in out.splitlines() if line.startswith(("page got", "startDesktop"))]
        # Pushes already under way when the page first answered may arrive too.
        self.assertGreaterEqual(len(lines), 2, out)
        for line in lines[:-1]:
            self.assertRegex(line, r"^page got \d+$")
        self.assertEqual(lines[-1], "startDesktop returned")

    def test_handlers_answer_later_while_the_page_goes_on(self):
        child = self.start_child("later", LATER_PAGE)
        out, err = child.communicate(timeout=60)
        self.assertEqual(child.returncode, 0, err)
        expected = []
        for form in ("coroutine", "future", "thread"):
            expected += ["page got %s meanwhile quick" % form, "page got %s opened" % form]
        self.assertEqual([line for line in out.splitlines() if line.startswith(("page got", "start"))],
                         expected + ["startDesktop returned"])

    def test_ctrl_c_ends_the_window_loop(self):
        child = self.start_child("wait", LOADED_PAGE)
        # Read unbuffered: a line left in a file object's buffer is one that
        # select() never reports.
        seen, deadline = b"", time.monotonic() + 60
        while b"page got loaded\n" not in seen and time.monotonic() < deadline:
            if not select.select([child.stdout], [], [], 1)[0]:
                continue
            chunk = os.read(child.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        self.assertIn(b"page got loaded\n", seen)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("KeyboardInterrupt", err)
        self.assertNotIn("startDesktop returned", out)

if __name__ == "__main__":
    unittest.main()
