"""Port 0 end to end: the demo (Client --port 0), a C program and a Python
program serve on the port the system chose, log that port in their URL and
(the two on the API) report it with serverPort(); the page is then fetched
from it. Environment: CLIENT, C_PROBE, PYTHON_PROBE (empty: no Python
modules), PYTHON."""

import http.client
import os
import re
import select
import subprocess
import tempfile
import time
import unittest

PAGE = "<!DOCTYPE html><title>port probe</title><p>port probe</p>\n"
LISTENING = re.compile(r"Listening on http://([^:/]+):(\d+)\n")


def lines_until(child, pattern, text="", seconds=30):
    """Reads the child's output on from `text` (what was read before) until
    `pattern` matches all of it, the child ends or time runs out: (match or
    None, all the text read)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        match = pattern.search(text)
        if match:
            return match, text
        ready, _, _ = select.select([child.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(child.stdout.fileno(), 65536).decode(errors="replace")
            if not chunk:
                break
            text += chunk
    return pattern.search(text), text


def fetch(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/")
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


class PortZeroTest(unittest.TestCase):
    def start(self, command, cwd):
        env = dict(os.environ, DISPLAY="", WAYLAND_DISPLAY="")
        child = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=env)

        def end():
            if child.poll() is None:
                child.kill()
            child.communicate(timeout=30)

        self.addCleanup(end)
        return child

    def test_the_demo_logs_the_port_it_listens_on(self):
        client = os.environ["CLIENT"]
        child = self.start([client, "--port", "0"], os.path.dirname(client))
        match, text = lines_until(child, LISTENING)
        self.assertIsNotNone(match, text)
        port = int(match.group(2))
        self.assertNotEqual(port, 0)
        self.assertIsNone(re.search(r"^INFO .*localhost:0\b", text, re.M), text)
        status, body = fetch(port)
        self.assertEqual(status, 200)
        self.assertIn("<title>tilvane demo</title>", body)

    def test_the_demo_refuses_a_port_it_cannot_use(self):
        client = os.environ["CLIENT"]
        for arguments in (["--port"], ["--port", "x"], ["--port", "65536"], ["--port", "-1"],
                          ["--colour", "blue"]):
            with self.subTest(arguments=arguments):
                done = subprocess.run([client] + arguments, capture_output=True, text=True,
                                      timeout=30, env=dict(os.environ, DISPLAY="", WAYLAND_DISPLAY=""))
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("usage: Client [--port N]", done.stderr)

    def test_serverPort_reports_the_chosen_port(self):
        probes = [("C", [os.environ["C_PROBE"]])]
        if os.environ.get("PYTHON_PROBE"):
            probes.append(("Python", [os.environ["PYTHON"], "-B", os.environ["PYTHON_PROBE"]]))
        for name, command in probes:
            with self.subTest(program=name), tempfile.TemporaryDirectory() as folder:
                page = os.path.join(folder, "index.html")
                with open(page, "w") as f:
                    f.write(PAGE)
                child = self.start(command + [page], folder)
                match, text = lines_until(child, re.compile(r"port: (\d+|none)\n"))
                self.assertIsNotNone(match, text)
                self.assertIn("before: 0\n", text)
                port = int(match.group(1))
                self.assertNotEqual(port, 0)
                self.assertEqual(fetch(port), (200, PAGE))
                logged, text = lines_until(child, LISTENING, text)
                self.assertIsNotNone(logged, text)
                self.assertEqual(logged.groups(), ("127.0.0.1", str(port)))


if __name__ == "__main__":
    unittest.main()
