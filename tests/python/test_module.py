"""The modules against the real library, in this process (no server runs)."""

import ast
import errno
import gc
import inspect
import json
import os
import re
import threading
import unittest
import weakref

import tilvane
import webviewRenderer

from support import captured_output, scratch_folder


def ask(request, data):
    """Dispatches a request as a replayed line; its reply, "" on failure."""
    return tilvane.dispatchCommandLineArg(json.dumps({"request": request, "data": data}))


def takes_nothing():
    return ""


class ModulesTest(unittest.TestCase):
    def test_both_modules_come_from_one_library(self):
        self.assertEqual(os.path.realpath(tilvane.__file__),
                         os.path.realpath(webviewRenderer.__file__))
        self.assertIs(tilvane.TilvaneException, webviewRenderer.TilvaneException)
        self.assertEqual(tilvane.__doc__, "")
        self.assertEqual(webviewRenderer.__doc__, "")

    def test_docstrings(self):
        table = [
            (tilvane.setUseServer, "If true, use Http Server instead of Webview."),
            (tilvane.addRequest, "deprecated: \"use 'add' instead\"."),
            (tilvane.disableRequestLogger, "Will stop to log to \"requests.log\" (default)"),
            (tilvane.startDesktop,
             "Will start Webview Desktop UI to display the index.hmtl file in blocking mode."),
            (tilvane.init, None),
            (webviewRenderer.selectFolderDialog,
             "Will open a \"sect folder dialog\" if in webview mode and return the selection.\n"
             "Will return emptys string in webserver mode"),
            (webviewRenderer.setColor, None),
        ]
        for function, doc in table:
            with self.subTest(function.__name__):
                self.assertEqual(function.__doc__, doc)

    def test_docstrings_that_mislead_say_what_holds_beside_them(self):
        # The first paragraph stays as it always read; what follows corrects it.
        table = [
            (tilvane.start,
             "Tries to automatically select the Http server in debug mode or when no UI "
             "available\nand the Webview Desktop App in Release mode, if UI available.\n"
             "The debug mode information will not be available for python or dll.",
             ["There is no debug or release mode", "FileNotFoundError"]),
            (tilvane.startHttpServer,
             "Start Http server in blocking mode. indexHtmlFile will displayed for \"/\".\n"
             "Files in parent folder or sub folders may be accessed without further check. "
             "Will run forever.",
             ["only files inside the page's folder are served", "stop()"]),
            (tilvane.stop, "Will stop the Http server - will not wait for stop",
             ["either mode", "any thread"]),
            (tilvane.setUseGlobalToken,
             "The global token is a weak session-free CSRF check. Still much better than no CSRF "
             "protection.\nPer default enabled in release mode.\nIf false, deactivate global "
             "token in release mode.",
             ["There is no release mode"]),
            (tilvane.setLogLevel, None, ["request log"]),
        ]
        for function, first, truths in table:
            with self.subTest(function.__name__):
                doc = function.__doc__
                if first is not None:
                    self.assertEqual(doc.split("\n\n")[0], first)
                for truth in truths:
                    self.assertIn(truth, doc)
        for function in (tilvane.add, tilvane.callJs):
            with self.subTest(function.__name__):
                self.assertIn(function.__text_signature__.strip("()").split(", ")[0],
                              function.__doc__)

    def test_signatures_and_stubs_beside_the_modules(self):
        # help() shows the parameters, and the stub states the same ones.
        table = [
            (tilvane.start, "(indexHtmlFile=Ellipsis, port=Ellipsis, bindAddr=Ellipsis, "
             "title=Ellipsis, width=Ellipsis, height=Ellipsis, resizable=Ellipsis, "
             "debug=Ellipsis, run=Ellipsis)"),
            (tilvane.init, "(indexHtmlFile=Ellipsis, port=Ellipsis, bindAddr=Ellipsis, "
             "title=Ellipsis, width=Ellipsis, height=Ellipsis, resizable=Ellipsis, "
             "debug=Ellipsis, run=False)"),
            (tilvane.add, "(request, callback)"),
            (tilvane.startWith, "(indexHtmlFile=Ellipsis, *, port=Ellipsis, bindAddr=Ellipsis, "
             "title=Ellipsis, width=Ellipsis, height=Ellipsis, resizable=Ellipsis, "
             "debug=Ellipsis, run=Ellipsis)"),
            (tilvane.enableStorage, "(storageFile='')"),
            (webviewRenderer.setBorderless, "(decorated=False)"),
            (webviewRenderer.focus, "(width, height)"),
        ]
        for function, signature in table:
            with self.subTest(function.__name__):
                self.assertEqual(str(inspect.signature(function)), signature)

        for module in (tilvane, webviewRenderer):
            folder = os.path.dirname(module.__file__)
            self.assertTrue(os.path.isfile(os.path.join(folder, "py.typed")))
            with open(os.path.join(folder, module.__name__ + ".pyi")) as f:
                stub = ast.parse(f.read())
            stated = {node.name: [a.arg for a in node.args.args + node.args.kwonlyargs]
                      for node in stub.body if isinstance(node, ast.FunctionDef)}
            functions = {name: value for name, value in vars(module).items()
                         if inspect.isbuiltin(value)}
            self.assertEqual(stated.keys(), functions.keys(), module.__name__)
            for name, function in functions.items():
                with self.subTest(name):
                    self.assertEqual(stated[name], list(inspect.signature(function).parameters))
            classes = {node.name for node in stub.body if isinstance(node, ast.ClassDef)}
            self.assertEqual(classes, {name for name, value in vars(module).items()
                                       if isinstance(value, type)})


class HandlerAdapterTest(unittest.TestCase):
    def test_arguments_by_kind_of_data(self):
        tilvane.add("args", lambda *args: repr(args))
        table = [
            (["hi", 3], "('hi', '3')"),
            ([None, True, {"k": [1, 2]}, "q\"uote"], "('null', 'true', '{\"k\":[1,2]}', 'q\"uote')"),
            ([], "()"),
            (None, "()"),
            ("bare", "('bare',)"),
            ({"a": 1}, "('{\"a\":1}',)"),
            (5, "('5',)"),
            (False, "('false',)"),
        ]
        for data, expected in table:
            with self.subTest(data=data):
                self.assertEqual(ask("args", data), expected)

    def test_first_argument_as_reply(self):
        tilvane.add(request="first", callback=lambda first, *rest: first)
        self.assertEqual(ask("first", ["hi", 3]), "hi")

    def test_results(self):
        class Text(str):
            pass

        table = [
            (lambda: "plain", "plain"),
            (lambda: "gr\u00fc\u00df", "gr\u00fc\u00df"),
            (lambda: Text("sub"), "sub"),
            (lambda: "caf\u00e9".encode(), "caf\u00e9"),  # UTF-8 bytes read as text
            (lambda: b"\xff\xfe", b"\xff\xfe"),          # not UTF-8: bytes, unchanged
        ]
        for handler, expected in table:
            with self.subTest(expected=expected):
                tilvane.addRequest("result", handler)
                self.assertEqual(ask("result", None), expected)

    def test_failures_become_native_errors(self):
        def missing_key():
            return {}["k"]

        def value_error():
            raise ValueError("bad value")

        table = [
            (lambda: None, None, "Can't convert python obj of type 'NoneType' to string"),
            (lambda: 7, None, "Can't convert python obj of type 'int' to string"),
            (value_error, None, "<class 'ValueError'>: bad value"),
            # The missing-key kind of the JSON library, as a missing member is.
            (missing_key, None, "[json.exception.out_of_range.403] <class 'KeyError'>: 'k'"),
            (takes_nothing, [1],
             "<class 'TypeError'>: takes_nothing() takes 0 positional arguments but 1 was given"),
        ]
        for handler, data, message in table:
            with self.subTest(message=message):
                tilvane.add("fails", handler)
                line = json.dumps({"request": "fails", "data": data})
                lines = []
                with captured_output(lines):
                    self.assertEqual(tilvane.dispatchCommandLineArg(line), "")
                self.assertIn("WARN Error calling line arg: " + line + ", " + message, lines)

    def test_callable_is_held_until_replaced(self):
        class Handler:
            def __call__(self):
                return "held"

        handler = Handler()
        alive = weakref.ref(handler)
        tilvane.add("held", handler)
        del handler
        gc.collect()
        self.assertIsNotNone(alive())
        self.assertEqual(ask("held", None), "held")

        tilvane.add("held", lambda: "replaced")
        gc.collect()
        self.assertIsNone(alive())
        self.assertEqual(ask("held", None), "replaced")

    def test_what_cannot_be_called_is_refused_at_registration(self):
        for callback in (None, 5, "handler"):
            with self.subTest(callback=callback):
                with self.assertRaises(TypeError):
                    tilvane.add("nothing", callback)
                self.assertNotIn('"nothing"', ask("getRequests", None))


class NativeErrorTest(unittest.TestCase):
    def test_native_error_becomes_exception_of_its_kind(self):
        with scratch_folder():
            os.mkdir("requests.log")  # the request logger cannot open a folder
            with self.assertRaises(tilvane.TilvaneException) as raised:
                tilvane.enableRequestLogger()
            again = None
            try:
                tilvane.enableRequestLogger()
            except tilvane.TilvaneException as e:
                again = e
        # Python's own class for the errno too, as open() would raise.
        self.assertIsInstance(raised.exception, tilvane.system_error)
        self.assertIsInstance(raised.exception, IsADirectoryError)
        self.assertEqual(type(raised.exception).__name__, "IsADirectoryError")
        self.assertIs(type(again), type(raised.exception))
        self.assertTrue(str(raised.exception).startswith(
            "Unexpected error encountered: cannot open: requests.log"), str(raised.exception))

    def test_system_error_is_an_os_error_with_errno(self):
        self.assertTrue(issubclass(tilvane.system_error, tilvane.TilvaneException))
        self.assertTrue(issubclass(tilvane.system_error, OSError))
        with scratch_folder():
            os.mkdir("requests.log")
            with self.assertRaises(OSError) as raised:
                tilvane.enableRequestLogger()
        self.assertEqual(raised.exception.errno, errno.EISDIR)
        self.assertEqual(str(raised.exception),
                         "Unexpected error encountered: cannot open: requests.log: "
                         + os.strerror(errno.EISDIR))

    def test_other_native_errors_keep_the_class_of_their_kind(self):
        with self.assertRaises(tilvane.TilvaneException) as raised:
            tilvane.setLogLevel(8)
        self.assertEqual(type(raised.exception).__name__, "invalid_argument")
        self.assertNotIsInstance(raised.exception, OSError)

    def test_refused_values_are_value_errors_the_module_names(self):
        self.assertTrue(issubclass(tilvane.invalid_argument, tilvane.TilvaneException))
        self.assertTrue(issubclass(tilvane.invalid_argument, ValueError))
        with scratch_folder():
            with open("index.html", "w") as f:
                f.write("<p>page</p>")
            table = [
                (lambda: tilvane.setLogLevel(9), "between 0 (all) and 7 (none), not 9"),
                (lambda: tilvane.start("index.html", port=70000), "port 70000"),
                (lambda: tilvane.startHttpServer("index.html", -1, "127.0.0.1", False), "port -1"),
            ]
            for call, message in table:
                with self.subTest(message):
                    with self.assertRaises(ValueError) as raised:
                        call()
                    self.assertIs(type(raised.exception), tilvane.invalid_argument)
                    self.assertIn(message, str(raised.exception))

    def test_named_kinds_derive_from_the_base(self):
        for name in ("ReqUnknownException", "ReqDeniedException", "ServerException"):
            with self.subTest(name):
                cls = getattr(tilvane, name)
                self.assertTrue(issubclass(cls, tilvane.TilvaneException))
                self.assertEqual(cls.__name__, name)


class ReplayTest(unittest.TestCase):
    def test_request_log_and_replay(self):
        seen = []
        tilvane.add("note", lambda value: seen.append(value) or "ok")
        with scratch_folder():
            tilvane.enableRequestLogger()
            ask("note", ["one"])
            tilvane.disableRequestLogger()
            ask("note", ["two"])
            with open("requests.log") as log:
                self.assertEqual(log.read(), '{"request":"note","data":["one"]}\n')
            tilvane.readAndParseJsonCmdFile(filename="requests.log")
            self.assertEqual(seen, ["one", "two", "one"])

            # The console's log level is no switch of the request log.
            with open("requests.log", "w"):
                pass
            tilvane.enableRequestLogger()
            try:
                for level in (0, 3, 7):
                    tilvane.setLogLevel(level)
                    ask("note", [str(level)])
            finally:
                tilvane.setLogLevel(0)
                tilvane.disableRequestLogger()
            with open("requests.log") as log:
                self.assertEqual([json.loads(line)["data"] for line in log],
                                 [["0"], ["3"], ["7"]])


class StorageTest(unittest.TestCase):
    def test_values_are_kept_in_the_named_file(self):
        with scratch_folder():
            with open("notes.json", "w") as f:
                f.write('{"old":"kept"}')
            tilvane.enableStorage("notes.json")
            self.assertEqual(ask("getStoredVal", ["old"]), "kept")
            self.assertEqual(ask("setStoredVal", ["k", "v"]), "")
            with open("notes.json") as f:
                self.assertEqual(json.load(f), {"old": "kept", "k": "v"})
            # An empty name keeps the file: enabling again reads it back.
            tilvane.enableStorage()
            self.assertEqual(ask("getStoredVal", ["k"]), "v")


class LogLevelTest(unittest.TestCase):
    def tearDown(self):
        tilvane.setLogLevel(0)

    def test_the_filter_drops_lower_levels(self):
        # A line that is no JSON logs one WARN line and nothing at debug.
        table = [(0, True), (4, True), (5, False), (7, False)]
        for level, shown in table:
            with self.subTest(level=level):
                tilvane.setLogLevel(level=level)
                lines = []
                with captured_output(lines):
                    tilvane.dispatchCommandLineArg("no json")
                self.assertEqual(lines, ["WARN Error in json parsing, args: no json"] if shown else [])

    def test_debug_lines_follow_the_filter(self):
        with scratch_folder():
            with open("replay.log", "w") as f:
                f.write("\n")
            for level, debug_shown in ((1, True), (2, False)):
                with self.subTest(level=level):
                    tilvane.setLogLevel(level)
                    lines = []
                    with captured_output(lines):
                        tilvane.readAndParseJsonCmdFile("replay.log")
                    self.assertEqual("DEBUG opening file for parsing: replay.log" in lines,
                                     debug_shown)
                    self.assertIn("WARN Error in json parsing, args: ", lines)

    def test_levels_outside_the_scale_are_refused(self):
        for level in (-1, 8):
            with self.subTest(level=level):
                with self.assertRaises(tilvane.TilvaneException):
                    tilvane.setLogLevel(level)


class PagePathTest(unittest.TestCase):
    def tearDown(self):
        tilvane.setUseServer(False)

    def test_a_missing_page_file_raises_and_names_it(self):
        with scratch_folder() as folder:
            with open("index.html", "w") as f:
                f.write("<p>here</p>")
            for page, error in (("indx.html", True), ("index.html", False)):
                with self.subTest(page):
                    path = os.path.join(os.path.realpath(folder), page)
                    if error:
                        with self.assertRaises(FileNotFoundError) as raised:
                            tilvane.startHttpServer(page, 0, "127.0.0.1", False)
                        self.assertIn(path, str(raised.exception))
                        self.assertEqual(raised.exception.errno, errno.ENOENT)
                    else:
                        tilvane.startHttpServer(page, 0, "127.0.0.1", False)  # prepares only


HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                      "tilvane", "tilvane.hpp")


def settings_members():
    """The member names of TilvaneSettings, as the public header declares them."""
    with open(HEADER) as f:
        text = f.read()
    body = text[text.index("struct TilvaneSettings {"):]
    body = body[:body.index("\n};")]
    names = []
    for line in body.splitlines()[1:]:
        line = line.split("//")[0].strip()
        match = re.match(r"[\w:<>, ]+?\s+(\w+)\s*(=.*|\{.*\})?;$", line)
        if match:
            names.append(match.group(1))
    return names


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.saved = {name: getattr(tilvane.settings, name) for name in settings_members()}

    def tearDown(self):
        for name, value in self.saved.items():
            setattr(tilvane.settings, name, value)

    def test_every_member_is_an_attribute(self):
        members = settings_members()
        self.assertIn("maxQueuedCalls", members)
        self.assertIn("allowedHosts", members)
        for name in members:
            with self.subTest(name):
                self.assertTrue(hasattr(tilvane.settings, name))
        with open(os.path.join(os.path.dirname(tilvane.__file__), "tilvane.pyi")) as f:
            stub = ast.parse(f.read())
        typed = next(node for node in stub.body
                     if isinstance(node, ast.ClassDef) and node.name == "Settings")
        self.assertEqual([n.target.id for n in typed.body if isinstance(n, ast.AnnAssign)],
                         members)

    def test_values_are_read_and_set_with_their_types(self):
        s = tilvane.settings
        table = [
            ("maxQueuedCalls", 0), ("maxQueuedCalls", 3), ("port", 9403), ("title", "Notes"),
            ("useGlobalToken", False), ("run", False), ("maxJsonDepth", 16),
            ("allowedHosts", ["a.test", "b.test"]), ("bindAddr", "127.0.0.1"),
        ]
        for name, value in table:
            with self.subTest(name=name, value=value):
                setattr(s, name, value)
                self.assertEqual(getattr(s, name), value)
                self.assertIs(type(getattr(s, name)), type(value))
        # What the library itself reads: the queue's bound, the dispatch's flag.
        s.useGlobalToken = False
        self.assertEqual(ask("getGlobalToken", None), '{"useGlobalToken":false}')
        s.useGlobalToken = True
        self.assertEqual(ask("getGlobalToken", None), '{"useGlobalToken":true}')

    def test_wrong_values_are_refused_and_change_nothing(self):
        s = tilvane.settings
        table = [
            ("maxQueuedCalls", "0", TypeError, "settings.maxQueuedCalls must be int, not str"),
            ("maxQueuedCalls", True, TypeError, "settings.maxQueuedCalls must be int, not bool"),
            ("maxQueuedCalls", 2 ** 64, OverflowError,
             "settings.maxQueuedCalls is out of range for a 64-bit integer"),
            ("maxJsonDepth", -1, ValueError, "settings.maxJsonDepth must not be negative, not -1"),
            ("useGlobalToken", 1, TypeError, "settings.useGlobalToken must be bool, not int"),
            ("title", b"x", TypeError, "settings.title must be str, not bytes"),
            ("allowedHosts", "a.test", TypeError, "settings.allowedHosts must be a list of str, "
             "not str"),
            ("allowedHosts", ["a", 1], TypeError, "settings.allowedHosts must be a list of str, "
             "not int"),
            ("maxQueuedCall", 0, AttributeError, "maxQueuedCall"),
        ]
        for name, value, error, message in table:
            with self.subTest(name=name, value=value):
                before = getattr(s, name, None)
                with self.assertRaises(error) as raised:
                    setattr(s, name, value)
                self.assertIn(message, str(raised.exception))
                self.assertEqual(getattr(s, name, None), before)
        with self.assertRaises(AttributeError):
            del s.port
        with self.assertRaises(TypeError):
            tilvane.Settings()


class MistakesTest(unittest.TestCase):
    """Each mistake raises at once, of a class that says what went wrong and
    with a message that names the cause."""

    def tearDown(self):
        tilvane.stop()
        tilvane.setUseServer(False)

    def test_mistakes_fail_at_once_naming_the_cause(self):
        def handler(value):
            return value

        with scratch_folder() as folder:
            folder = os.path.realpath(folder)
            with open("index.html", "w") as f:
                f.write("<p>page</p>")
            missing = os.path.join(folder, "nonexistent", "index.html")
            table = [
                ("a page that does not exist", lambda: tilvane.start(missing, port=0),
                 FileNotFoundError, missing),
                ("a server for it", lambda: tilvane.startHttpServer(missing, 0, "127.0.0.1"),
                 FileNotFoundError, missing),
                ("a replay file that does not exist",
                 lambda: tilvane.readAndParseJsonCmdFile("/nonexistent"), FileNotFoundError,
                 "/nonexistent"),
                ("storage in a folder that does not exist",
                 lambda: tilvane.enableStorage("/nonexistent/dir/x.json"), FileNotFoundError,
                 "/nonexistent/dir"),
                ("run with nothing started", tilvane.run, RuntimeError, "run()"),
                ("a port outside 0-65535", lambda: tilvane.start("index.html", port=70000),
                 ValueError, "70000"),
                ("a log level outside 0-7", lambda: tilvane.setLogLevel(9), ValueError, "9"),
                ("a request name that is no str", lambda: tilvane.add(5, handler), TypeError,
                 "add() argument 'request' must be str, not int"),
                ("a page that is no str", lambda: tilvane.start(123), TypeError,
                 "start() argument 'indexHtmlFile' must be str, not int"),
                ("a port that is no int", lambda: tilvane.start(port="9403"), TypeError,
                 "start() argument 'port' must be int, not str"),
                ("a request without a name", lambda: tilvane.add("", handler), ValueError,
                 "name"),
            ]
            tilvane.setUseServer(True)
            for what, call, error, names in table:
                with self.subTest(what):
                    # Should a loop start after all, it must not block the suite.
                    guard = threading.Timer(10, tilvane.stop)
                    guard.start()
                    try:
                        with self.assertRaises(error) as raised:
                            call()
                    finally:
                        guard.cancel()
                    self.assertIn(names, str(raised.exception))
                    if error is not TypeError:
                        self.assertIsInstance(raised.exception, tilvane.TilvaneException)
        self.assertNotIn('["",', ask("getRequests", None))


class WithoutWindowTest(unittest.TestCase):
    """No window exists in this process: every window operation is safe."""

    def test_window_operations(self):
        w = webviewRenderer
        self.assertEqual(w.selectFolderDialog("Pick"), "")
        self.assertEqual(w.selectFileDialog(title=""), "")
        for call in (lambda: w.setIcon("icon.png"), w.stopDesktop, w.setBorderless,
                     lambda: w.setBorderless(True), w.setFullscreen, lambda: w.setFullscreen(False),
                     lambda: w.setColor(1, 2, 3, 4), lambda: w.setMaxSize(800, 600),
                     lambda: w.setMinSize(400, 300), lambda: w.focus(0, 0)):
            self.assertIsNone(call())

    def test_calls_into_the_page_are_dropped(self):
        tilvane.setUseServer(False)
        self.assertIsNone(tilvane.callJs("show", "nobody listens"))


if __name__ == "__main__":
    unittest.main()
