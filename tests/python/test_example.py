"""The README's Python app (examples/python/notes.py) runs as written: it
serves its page, stamps and stores notes, pushes its clock from a thread
and ends on the page's Quit."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import WebSocket, exchange, free_port, wait_for_port

SOURCE = pathlib.Path(os.environ["TILVANE_SOURCE_DIR"])
EXAMPLE = SOURCE / "examples" / "python"


class NotesExampleTest(unittest.TestCase):
    def test_readme_shows_the_example_files(self):
        readme = (SOURCE / "README.md").read_text()
        for name in ("notes.py", "web/index.html"):
            with self.subTest(name):
                self.assertTrue((EXAMPLE / name).read_text() in readme, "README lacks " + name)

    def post(self, port, token, request, *args):
        status, headers, body = exchange(port, "POST", "/api",
                                         json.dumps({"request": request, "data": list(args)}),
                                         {"global-token": token} if token else {})
        self.assertEqual(status, 200, body)
        return body, headers.get("global-token")

    def test_the_app_serves_stores_pushes_and_quits(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tilvane-notes-"))
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copytree(EXAMPLE, folder / "notes", ignore=shutil.ignore_patterns("tilvane.js"))
        shutil.copy(SOURCE / "web" / "tilvane.js", folder / "notes" / "web")
        port = free_port()
        # From elsewhere than its folder: the app finds its files itself.
        app = subprocess.Popen([sys.executable, "-B", str(folder / "notes" / "notes.py"), str(port)],
                               cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: app.poll() is None and app.kill())
        self.assertTrue(wait_for_port(port, app), "the app never listened")

        self.assertIn("<title>Notes</title>", exchange(port, "GET", "/")[2])
        self.assertEqual(exchange(port, "GET", "/tilvane.js")[0], 200)
        token = self.post(port, None, "getGlobalToken")[1]
        line, token = self.post(port, token, "stamp", "  buy milk ")
        self.assertRegex(line, r"^\d\d:\d\d buy milk$")
        self.post(port, token, "setStoredVal", "notes", json.dumps([line]))
        self.assertEqual(self.post(port, token, "getStoredVal", "notes")[0], json.dumps([line]))

        socket = WebSocket(port)
        try:
            pushed = json.loads(socket.receive())
        finally:
            socket.close()
        self.assertEqual(pushed["function"], "clock")
        self.assertRegex(pushed["args"][0], r"^\d\d:\d\d:\d\d$")

        self.assertEqual(self.post(port, token, "quit")[0], "bye")
        out, err = app.communicate(timeout=20)
        self.assertEqual(app.returncode, 0, err)
        self.assertTrue(out.endswith("notes: bye\n"), out)
        self.assertEqual(json.loads((folder / "notes" / "notes.json").read_text()),
                         {"notes": json.dumps([line])})


if __name__ == "__main__":
    unittest.main()
