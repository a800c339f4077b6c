"""tilvane.expose: the page's arguments as Python values, bound to the
function's signature and checked against its annotations, and the result sent
back as JSON; in each handler form (plain, async def, Future, inThread).
Dispatched in this process through the probe that stands in for a renderer."""

import asyncio
import concurrent.futures
import ctypes
import json
import os
import threading
import unittest
from typing import Optional

import tilvane

from support import captured_output

probe = ctypes.CDLL(os.environ["TILVANE_REPLY_PROBE"])
probe.probe_dispatch.argtypes = [ctypes.c_char_p]
probe.probe_dispatch.restype = ctypes.c_int
probe.probe_events.argtypes = [ctypes.c_int, ctypes.c_int]
probe.probe_events.restype = ctypes.c_char_p


def outcome(request, data_text):
    """The one event the reply reported: {"resolved": text} or {"kind", "message"}."""
    number = probe.probe_dispatch(('{"request":%s,"data":%s}' % (json.dumps(request), data_text)).encode())
    text = probe.probe_events(number, 10000)
    assert text, "no outcome within 10 s"
    events = json.loads(text)
    assert len(events) == 1, events
    return events[0]


seen = {}


@tilvane.expose
def echo(value):
    seen["echo"] = value
    return value


@tilvane.expose("typed")
def typed_add(a: int, b: float, label: str, flag: bool, items: list, table: dict, maybe: Optional[int] = None):
    seen["typed"] = (a, b, label, flag, items, table, maybe)
    return {"sum": a + b, "label": label, "maybe": maybe}


def nothing():
    seen["nothing"] = True


tilvane.expose("nothing", nothing)


@tilvane.expose
async def add(a: int, b: int) -> int:
    await asyncio.sleep(0)
    seen["request"] = tilvane.currentRequest().name
    return a + b


@tilvane.expose
def later(a: int):
    answer = concurrent.futures.Future()
    threading.Thread(target=lambda: answer.set_result([a, a])).start()
    return answer


@tilvane.expose
@tilvane.inThread
def worker(a: int):
    return {"thread": threading.current_thread() is not threading.main_thread(), "a": a}


@tilvane.expose
def unencodable():
    return {1, 2}


@tilvane.expose
def raises(text: str):
    raise ValueError("bad " + text)


class ValuesBothWays(unittest.TestCase):
    def test_every_json_type_arrives_as_a_python_value_and_goes_back_as_json(self):
        cases = [  # sent (JSON text of the one argument), what echo sees
            ("1", 1),
            ("2.5", 2.5),
            ("true", True),
            ("null", None),
            ('"h\\u00e9llo \\u2713 \\ud83d\\ude00"', "héllo ✓ 😀"),
            ('{"a":1,"b":[null,{"c":"d"}]}', {"a": 1, "b": [None, {"c": "d"}]}),
            ("[[[[1]]]]", [[[[1]]]]),
            ("18446744073709551615", 18446744073709551615),
            # Past 64 bits the library's JSON holds a double, as the page's does.
            ("123456789012345678901234567890", 1.2345678901234568e29),
            ("-9223372036854775808", -9223372036854775808),
        ]
        for sent, expected in cases:
            with self.subTest(sent=sent):
                result = outcome("echo", "[%s]" % sent)
                self.assertEqual(seen["echo"], expected)
                self.assertIs(type(seen["echo"]), type(expected))
                self.assertEqual(json.loads(result["resolved"]), expected)

    def test_annotated_parameters_take_their_types(self):
        result = outcome("typed", '[1, 2, "x", false, [1], {"k": "v"}]')
        self.assertEqual(seen["typed"], (1, 2.0, "x", False, [1], {"k": "v"}, None))
        self.assertIs(type(seen["typed"][1]), float)
        self.assertEqual(json.loads(result["resolved"]), {"sum": 3.0, "label": "x", "maybe": None})
        outcome("typed", '[1, 2.5, "x", true, [], {}, 7]')
        self.assertEqual(seen["typed"][6], 7)

    def test_nothing_returned_is_null(self):
        self.assertEqual(outcome("nothing", "[]"), {"resolved": "null"})
        self.assertTrue(seen["nothing"])

    def test_async_future_and_thread_forms(self):
        self.assertEqual(outcome("add", "[1, 2]"), {"resolved": "3"})
        self.assertEqual(seen["request"], "add")
        self.assertEqual(outcome("later", "[4]"), {"resolved": "[4,4]"})
        self.assertEqual(json.loads(outcome("worker", "[5]")["resolved"]), {"thread": True, "a": 5})


class Refusals(unittest.TestCase):
    def test_arguments_that_do_not_fit_are_refused_as_invalid(self):
        full = '"x", false, [], {}'
        cases = [
            ("add", "[1]", "expected 2 arguments, got 1"),
            ("add", "[1, 2, 3]", "expected 2 arguments, got 3"),
            ("typed", "[1, 2]", "expected 6 to 7 arguments, got 2"),
            ("add", '[1, "2"]', "argument 'b': expected int, got \"2\""),
            ("add", "[true, 2]", "argument 'a': expected int, got true"),
            ("add", "[1.5, 2]", "argument 'a': expected int, got 1.5"),
            ("typed", '[1, "2", %s]' % full, "argument 'b': expected float, got \"2\""),
            ("typed", '[1, 2, 3, false, [], {}]', "argument 'label': expected str, got 3"),
            ("typed", '[1, 2, "x", 0, [], {}]', "argument 'flag': expected bool, got 0"),
            ("typed", '[1, 2, "x", false, {}, {}]', "argument 'items': expected list, got {}"),
            ("typed", '[1, 2, "x", false, [], []]', "argument 'table': expected dict, got []"),
            ("typed", '[1, 2, %s, "7"]' % full, "argument 'maybe': expected int or None, got \"7\""),
            ("echo", "5", "the request's data: expected an array of arguments, got 5"),
        ]
        for request, data, message in cases:
            with self.subTest(request=request, data=data):
                seen.clear()
                self.assertEqual(outcome(request, data), {"kind": "invalid", "message": message})
                self.assertEqual(seen, {}, "the function ran")

    def test_failures_of_the_function_and_of_its_result_are_the_handlers(self):
        failed = outcome("unencodable", "[]")
        self.assertEqual(failed["kind"], "handler")
        self.assertIn("Can't send python obj of type 'set' as JSON", failed["message"])
        lines = []
        with captured_output(lines):
            failed = outcome("raises", '["x"]')
        self.assertEqual(failed["kind"], "handler")
        self.assertIn("bad x", failed["message"])
        # Where it failed stays in the log.
        self.assertIn("ERROR Python handler failed:", lines)
        self.assertIn('    raise ValueError("bad " + text)', lines)
        self.assertEqual(lines[-1], "ValueError: bad x")


class Registration(unittest.TestCase):
    def test_every_way_of_naming_registers_and_returns_the_function(self):
        def plain(a):
            return a

        self.assertIs(tilvane.expose("named", plain), plain)
        self.assertIs(tilvane.expose(plain), plain)
        self.assertIs(tilvane.expose("decorated")(plain), plain)
        self.assertIs(tilvane.expose()(plain), plain)
        for name in ("named", "plain", "decorated"):
            with self.subTest(name=name):
                self.assertEqual(outcome(name, "[[1]]"), {"resolved": "[1]"})
        listing = dict(json.loads(outcome("getRequests", "[]")["resolved"]))
        self.assertEqual(listing["add"], "a: int, b: int")
        self.assertEqual(listing["typed"],
                         "a: int, b: float, label: str, flag: bool, items: list, table: dict, maybe: int or None")


if __name__ == "__main__":
    unittest.main()
