"""What the wrappers pass to the library, seen through the native recorder
that this test process is started with (LD_PRELOAD)."""

import ctypes
import os
import unittest

import tilvane
import webviewRenderer

recorder = ctypes.CDLL(os.environ["TILVANE_RECORDER"])
recorder.recorder_take.restype = ctypes.c_char_p
recorder.recorder_settings.argtypes = [
    ctypes.c_char_p, ctypes.c_longlong, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.c_longlong, ctypes.c_longlong, ctypes.c_int, ctypes.c_int, ctypes.c_int]


def take():
    """The native calls made since the last take, one bytes line each."""
    return recorder.recorder_take().splitlines()


def settings(index, port, bind, title, width, height, resizable, debug, run):
    recorder.recorder_settings(index.encode(), port, bind.encode(), title.encode(), width,
                               height, resizable, debug, run)


class Text(str):
    pass


class Blob(bytes):
    pass


def handler():
    return ""


class TypeErrorTest(unittest.TestCase):
    def test_refused_calls_raise_and_call_nothing(self):
        t, w = tilvane, webviewRenderer
        table = [
            (t.add, ("r",), {}, "add() takes exactly 2 arguments (1 given)"),
            (t.add, ("r", handler), {"callback": handler}, "add() takes exactly 2 arguments (3 given)"),
            (w.focus, (), {}, "focus() takes exactly 2 arguments (0 given)"),
            (t.run, (1,), {}, "run() takes exactly 0 arguments (1 given)"),
            (t.start, (), {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8, "i": 9, "j": 10},
             "start() takes exactly 9 arguments (10 given)"),
            (t.add, (), {"request": "r", "cb": handler},
             "add() missing 1 required positional argument: callback"),
            (t.add, ("r",), {"request": "r"}, "add() got multiple values for argument request"),
            (w.setBorderless, (), {"flat": True},
             "setBorderless() got an unexpected keyword argument flat"),
            (t.startHttpServer, (), {"indexHtmlFile": "i", "Port": 1},
             "startHttpServer() got an unexpected keyword argument Port"),
            (t.start, (), {"port": "8000"},
             "Cannot convert python object to int: start() argument 'port' must be int, not str"),
            (t.start, (), {"port": 1.5},
             "Cannot convert python object to int: start() argument 'port' must be int, not float"),
            (w.setMaxSize, (2 ** 63, 1), {}, "Cannot convert python object to int: "
             "setMaxSize() argument 'width' is out of range for a 64-bit integer"),
            (w.setColor, (1, 2, 3, "4"), {}, "Cannot convert python object to uint8: "
             "setColor() argument 'alpha' must be int, not str"),
            (t.callJs, (1, "a"), {}, "Can't convert python obj of type 'int' to string: "
             "callJs() argument 'functionName' must be str, not int"),
            (t.callJs, ("f", None), {}, "Can't convert python obj of type 'NoneType' to string: "
             "callJs() argument 'argsString' must be str, not NoneType"),
            (t.startHttpServer, (), {"bindAddr": bytearray(b"x")},
             "Can't convert python obj of type 'bytearray' to string: "
             "startHttpServer() argument 'bindAddr' must be str, not bytearray"),
            (t.callJs, ("\ud800", "a"), {}, "Can't convert python obj of type 'str' to string: "
             "callJs() argument 'functionName' holds text that has no UTF-8 form"),
            (t.add, (5, handler), {}, "Can't convert python obj of type 'int' to string: "
             "add() argument 'request' must be str, not int"),
            (t.start, (123,), {}, "Can't convert python obj of type 'int' to string: "
             "start() argument 'indexHtmlFile' must be str, not int"),
            (t.startWith, ("p.html", 8000), {},
             "startWith() takes 1 positional argument but 2 were given"),
            (t.startWith, (), {"port": "1"}, "Cannot convert python object to int: "
             "startWith() argument 'port' must be int, not str"),
            (t.add, ("r", None), {}, "add() argument callback must not be None"),
            (t.add, ("r", 5), {}, "add() argument callback must be callable, not 'int'"),
            (t.addRequest, (), {"request": "r", "callback": "f"},
             "addRequest() argument callback must be callable, not 'str'"),
        ]
        for function, args, kwargs, message in table:
            with self.subTest(message):
                with self.assertRaises(TypeError) as raised:
                    function(*args, **kwargs)
                self.assertEqual(str(raised.exception), message)
                self.assertEqual(take(), [])

    def test_failing_truth_test_passes_its_own_error(self):
        class Undecided:
            def __bool__(self):
                raise ZeroDivisionError("no truth")

        with self.assertRaises(ZeroDivisionError):
            tilvane.setUseServer(Undecided())
        self.assertEqual(take(), [])


class ConversionTest(unittest.TestCase):
    def test_values_reach_the_library_converted(self):
        t, w = tilvane, webviewRenderer
        table = [
            (lambda: w.setColor(256, -1, 255, 0), b"setColor|0|255|255|0"),
            (lambda: w.setColor(r=1, g=2, b=3, alpha=True), b"setColor|1|2|3|1"),
            (lambda: w.setColor(2 ** 40 + 7, -256, 511, 128), b"setColor|7|0|255|128"),
            (lambda: w.setBorderless(), b"setBorderless|false"),
            (lambda: w.setBorderless(decorated=[0]), b"setBorderless|true"),
            (lambda: w.setFullscreen(), b"setFullscreen|true"),
            (lambda: w.setFullscreen(""), b"setFullscreen|false"),
            (lambda: w.focus(3, height=4), b"focus|3|4"),
            (lambda: w.setMinSize(height=-2, width=2 ** 62), b"setMinSize|4611686018427387904|-2"),
            (lambda: w.setIcon(icon=Text("i.png")), b"setIcon|i.png"),
            (lambda: t.callJs(b"f\xff", Blob(b"raw")), b"callJs|f\xff|raw"),
            (lambda: t.callJs("gr\u00fc\u00df", argsString=""), "callJs|gr\u00fc\u00df|".encode()),
            (lambda: t.setUseServer(val=1), b"setUseServer|true"),
        ]
        for call, line in table:
            with self.subTest(line):
                self.assertIsNone(call())
                self.assertEqual(take(), [line])

    def test_text_results(self):
        self.assertEqual(webviewRenderer.selectFileDialog("t"), "file:t")
        self.assertEqual(webviewRenderer.selectFolderDialog("t"), b"\xfft")
        self.assertEqual(take(), [b"selectFileDialog|t", b"selectFolderDialog|t"])


class DefaultsTest(unittest.TestCase):
    def test_defaults_are_the_settings_at_call_time(self):
        t = tilvane
        settings("a.html", 1001, "127.0.0.2", "A", 11, 12, 1, 0, 1)
        t.startHttpServer()
        t.startHttpServer("x.html", bindAddr="0.0.0.0")
        settings("b.html", 2002, "127.0.0.3", "B", 21, 22, 0, 1, 0)
        t.startHttpServer()
        t.startDesktop(width=5)
        t.start(run=True)
        t.init()
        t.init(run=True, debug=False)
        self.assertEqual(take(), [
            b"startHttpServer|a.html|1001|127.0.0.2|true",
            b"startHttpServer|x.html|1001|0.0.0.0|true",
            b"startHttpServer|b.html|2002|127.0.0.3|false",
            b"startDesktop|b.html|B|5|22|false|true|false",
            b"start|b.html|2002|127.0.0.3|B|21|22|false|true|true",
            b"init|b.html|2002|127.0.0.3|B|21|22|false|true|false",
            b"init|b.html|2002|127.0.0.3|B|21|22|false|false|true",
        ])

    def test_start_with_keywords_takes_the_rest_from_the_settings(self):
        settings("c.html", 3003, "127.0.0.4", "C", 31, 32, 1, 0, 0)
        tilvane.startWith()
        tilvane.startWith("d.html", title="D", run=True)
        tilvane.startWith(indexHtmlFile="e.html", height=1, port=0)
        self.assertEqual(take(), [
            b"startOptions|c.html|3003|127.0.0.4|C|31|32|true|false|false",
            b"startOptions|d.html|3003|127.0.0.4|D|31|32|true|false|true",
            b"startOptions|e.html|0|127.0.0.4|C|31|1|true|false|false",
        ])


if __name__ == "__main__":
    unittest.main()
