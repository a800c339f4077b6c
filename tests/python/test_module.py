"""The modules against the real library, in this process (no server runs)."""

import gc
import json
import os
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
            (tilvane.callJs, None),
            (tilvane.add, None),
            (tilvane.addRequest, "deprecated: \"use 'add' instead\"."),
            (tilvane.disableRequestLogger, "Will stop to log to \"requests.log\" (default)"),
            (tilvane.startDesktop,
             "Will start Webview Desktop UI to display the index.hmtl file in blocking mode."),
            (tilvane.start,
             "Tries to automatically select the Http server in debug mode or when no UI "
             "available\nand the Webview Desktop App in Release mode, if UI available.\n"
             "The debug mode information will not be available for python or dll."),
            (tilvane.init, None),
            (webviewRenderer.selectFolderDialog,
             "Will open a \"sect folder dialog\" if in webview mode and return the selection.\n"
             "Will return emptys string in webserver mode"),
            (webviewRenderer.setColor, None),
        ]
        for function, doc in table:
            with self.subTest(function.__name__):
                self.assertEqual(function.__doc__, doc)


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

    def test_none_is_refused_at_registration(self):
        with self.assertRaises(TypeError) as raised:
            tilvane.add("nothing", None)
        self.assertEqual(str(raised.exception), "add() argument callback must not be None")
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
        self.assertEqual(type(raised.exception).__name__, "system_error")
        self.assertIs(type(again), type(raised.exception))
        self.assertTrue(str(raised.exception).startswith(
            "Unexpected error encountered: cannot open: requests.log"), str(raised.exception))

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
