"""The examples run as written: the README quotes their files, the notes
app (C++ and Python alike) serves, lists folders, stores notes, pushes its
clock and quits (over HTTP and /ws, and in a real window under Xvfb), the C
app greets."""

import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import WebSocket, exchange, free_port, wait_for_port
from test_window import start_xvfb

SOURCE = pathlib.Path(os.environ["TILVANE_SOURCE_DIR"])
EXAMPLES = SOURCE / "examples"


class ReadmeTest(unittest.TestCase):
    def test_readme_shows_the_example_files(self):
        readme = (SOURCE / "README.md").read_text()
        for name in ("cpp/main.cpp", "cpp/CMakeLists.txt", "cpp/web/index.html",
                     "python/notes.py", "python/web/index.html",
                     "c/greet.c", "c/Makefile", "c/web/index.html"):
            with self.subTest(name):
                self.assertIn((EXAMPLES / name).read_text(), readme, "README lacks " + name)

    def test_every_code_snippet_is_part_of_a_file_the_tests_build_or_run(self):
        # Shell commands and the folder tree are prose; every other block is
        # a piece of a source that the build compiles or a test runs.
        sources = [path.read_text() for folder in ("examples", "app", "tests/demo")
                   for path in sorted((SOURCE / folder).rglob("*"))
                   if path.is_file() and (path.suffix in (".cpp", ".hpp", ".c", ".py", ".js", ".html")
                                          or path.name in ("Makefile", "CMakeLists.txt"))]
        readme = (SOURCE / "README.md").read_text()
        snippets = re.findall(r"^```(\w+)\n(.*?)^```$", readme, re.M | re.S)
        self.assertTrue(any(language == "cpp" for language, _ in snippets))
        for language, code in snippets:
            if language == "sh":
                continue
            with self.subTest(code.splitlines()[0]):
                self.assertTrue(any(code in source for source in sources),
                                "README shows " + language + " code that no built file holds:\n" + code)

    def test_the_page_package_has_the_project_version(self):
        project = re.search(r"project\(tilvane VERSION (\S+)", (SOURCE / "CMakeLists.txt").read_text())
        package = json.loads((SOURCE / "web" / "package.json").read_text())
        self.assertEqual(package["version"], project.group(1))

    def test_both_notes_apps_have_one_page(self):
        # The README shows the page once, for both programs.
        self.assertEqual((EXAMPLES / "python/web/index.html").read_text(),
                         (EXAMPLES / "cpp/web/index.html").read_text())


def copy_app(test, program):
    """The program (a built binary or a Python script) and its web/ in a
    folder of its own, so that its notes.json starts empty: the path of the
    copy."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tilvane-example-"))
    test.addCleanup(shutil.rmtree, folder, True)
    program = pathlib.Path(program)
    shutil.copytree(program.parent / "web", folder / "web")
    if program.suffix == ".py":
        # A script's page gets tilvane.js as its user does; an old copy left
        # in the clone would test an old client.
        shutil.copy(SOURCE / "web" / "tilvane.js", folder / "web")
    shutil.copy2(program, folder / program.name)
    return folder / program.name


def command(program, *args):
    """The command line that runs the program (with this interpreter for a
    script, which the modules were built for)."""
    runner = [sys.executable, "-B"] if program.suffix == ".py" else []
    return [*runner, str(program), *args]


class ServedApp:
    """A copied example program serving on a free port from another working
    folder; killed when the test ends unless it ended itself."""

    def __init__(self, test, program, *args):
        self.test = test
        self.program = copy_app(test, program)
        self.port = free_port()
        self.token = None
        self.process = subprocess.Popen(command(self.program, *args, str(self.port)),
                                        cwd=self.program.parent.parent, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        test.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        test.assertTrue(wait_for_port(self.port, self.process), "the app never listened")

    def post(self, request, *args):
        """status and body of one request, with the token handling of tilvane.js."""
        if self.token is None and request != "getGlobalToken":
            self.post("getGlobalToken")
        status, headers, body = exchange(
            self.port, "POST", "/api", json.dumps({"request": request, "data": list(args)}),
            {"global-token": self.token} if self.token else {})
        self.token = headers.get("global-token", self.token)
        return status, body

    def ok(self, request, *args):
        status, body = self.post(request, *args)
        self.test.assertEqual(status, 200, body)
        return body

    def ends_with(self, last_line):
        out, err = self.process.communicate(timeout=20)
        self.test.assertEqual(self.process.returncode, 0, err)
        self.test.assertTrue(out.endswith(last_line + "\n"), out)
        return out


class NotesServerTest(unittest.TestCase):
    def test_lists_stores_pushes_and_quits(self):
        app = ServedApp(self, os.environ["NOTES"])
        self.assertIn("<title>Notes</title>", exchange(app.port, "GET", "/")[2])
        self.assertEqual(exchange(app.port, "GET", "/tilvane.js")[0], 200)

        folder = pathlib.Path(tempfile.mkdtemp(prefix="tilvane-listed-"))
        self.addCleanup(shutil.rmtree, folder, True)
        for name in ("b.txt", "a.txt"):
            (folder / name).write_text(name)
        (folder / "sub").mkdir()
        self.assertEqual(json.loads(app.ok("listFolder", str(folder))), ["a.txt", "b.txt", "sub/"])

        # The page shows the message of the error body.
        status, body = app.post("listFolder", str(folder / "missing"))
        self.assertEqual(status, 500, body)
        self.assertIn("cannot list " + str(folder / "missing"), body)

        notes = json.dumps(["buy milk"])
        app.ok("setStoredVal", "notes", notes)
        self.assertEqual(app.ok("getStoredVal", "notes"), notes)

        socket = WebSocket(app.port)
        try:
            pushed = json.loads(socket.receive())
        finally:
            socket.close()
        self.assertEqual(pushed["function"], "clock")
        self.assertRegex(pushed["args"][0], r"^\d\d:\d\d:\d\d$")

        self.assertEqual(app.ok("quit"), "bye")
        app.ends_with("notes: bye")
        stored = json.loads((app.program.parent / "notes.json").read_text())
        self.assertEqual(stored, {"notes": notes})


class GreetServerTest(unittest.TestCase):
    def test_greets_and_quits(self):
        app = ServedApp(self, os.environ["GREET"])
        self.assertIn("<title>Greet</title>", exchange(app.port, "GET", "/")[2])
        self.assertEqual(exchange(app.port, "GET", "/tilvane.js")[0], 200)
        self.assertEqual(app.ok("greet", "Ada"), "Hello, Ada")
        self.assertEqual(app.ok("greet"), "Hello, nobody")
        self.assertEqual(app.ok("quit"), "")
        out = app.ends_with("greet: bye")
        self.assertIn("\nHello, C\n", out)  # the direct dispatch before start


class NotesWindowTest(unittest.TestCase):
    def test_the_window_page_asks_and_follows_the_clock(self):
        program = copy_app(self, os.environ["NOTES"])
        env = dict(os.environ, DISPLAY=start_xvfb(self), GSETTINGS_BACKEND="memory",
                   NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        # --window: a window even where /.dockerenv would choose the server.
        app = subprocess.Popen(command(program, "--window"), cwd=program.parent, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: app.poll() is None and app.kill())

        # The window logs each page request. The page lists the folder once
        # when it loads and again on every clock tick it receives.
        seen, listings = b"", 0
        deadline = time.monotonic() + 60
        while listings < 3 and time.monotonic() < deadline and app.poll() is None:
            if select.select([app.stdout], [], [], 1)[0]:
                seen += os.read(app.stdout.fileno(), 65536)
                listings = seen.count(b'"request":"listFolder"')
        app.kill()
        _, err = app.communicate(timeout=20)
        self.assertGreaterEqual(listings, 3, seen.decode(errors="replace") + err.decode())
        self.assertIn(b'"request":"getStoredVal"', seen)
        self.assertNotIn(b"404 - Request unknown", seen)


if __name__ == "__main__":
    unittest.main()
