"""Handlers that answer later: coroutines on the module's event loop,
concurrent.futures.Future results, handlers marked with inThread. In this
process through a probe that dispatches as a renderer does (so the test sees
each progress value and the outcome in order), and in a serving child
process over real HTTP."""

import asyncio
import concurrent.futures
import ctypes
import inspect
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tilvane

from support import exchange, free_port, start_server_child

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "deferredChild.py")
ENDING_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "endingChild.py")

probe = ctypes.CDLL(os.environ["TILVANE_REPLY_PROBE"])
probe.probe_dispatch.argtypes = [ctypes.c_char_p]
probe.probe_dispatch.restype = ctypes.c_int
probe.probe_events.argtypes = [ctypes.c_int, ctypes.c_int]
probe.probe_events.restype = ctypes.c_char_p
probe.probe_cancel.argtypes = [ctypes.c_int]


def dispatch(request, data=None):
    return probe.probe_dispatch(json.dumps({"request": request, "data": data}).encode())


def events(number, seconds=10):
    """What the reply reported, once it settled; None while it has not within
    `seconds`."""
    text = probe.probe_events(number, int(seconds * 1000))
    return json.loads(text) if text else None


def progress_then(*values, answer):
    return [{"progress": value} for value in values] + [answer]


def wait_until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# Each form reports three progress values, then answers.
async def coroutine_steps(a, b):
    request = tilvane.currentRequest()
    for step in (1, 2, {"done": 3}):
        request.progress(step)
        await asyncio.sleep(0.01)
    return a + b


def future_steps(a, b):
    request = tilvane.currentRequest()
    answer = concurrent.futures.Future()

    def work():  # another thread reports and settles
        for step in (1, 2, {"done": 3}):
            request.progress(step)
        answer.set_result(a + b)

    threading.Thread(target=work).start()
    return answer


@tilvane.inThread
def thread_steps(a, b):
    request = tilvane.currentRequest()
    for step in (1, 2, {"done": 3}):
        request.progress(step)
    return a + b


def awaitable_steps(a, b):  # an ordinary function handing back an awaitable
    return coroutine_steps(a, b)


async def coroutine_raises():
    await asyncio.sleep(0)
    raise ValueError("boom")


def future_raises():
    answer = concurrent.futures.Future()
    answer.set_exception(ValueError("boom"))
    return answer


@tilvane.inThread
def thread_raises():
    raise ValueError("boom")


async def coroutine_answers_none():
    return None


def returns_a_number():
    return 7


@tilvane.inThread
def thread_raises_key_error():
    return {}["absent"]


class FormsTest(unittest.TestCase):
    def test_each_form_reports_progress_in_order_then_answers(self):
        table = [("coroutine", coroutine_steps), ("future", future_steps),
                 ("thread", thread_steps), ("awaitable", awaitable_steps)]
        for name, handler in table:
            with self.subTest(name):
                tilvane.add("steps." + name, handler)
                self.assertEqual(events(dispatch("steps." + name, ["x", "y"])),
                                 progress_then(1, 2, {"done": 3}, answer={"resolved": "xy"}))

    def test_failures_reject_with_the_handler_kind_and_message(self):
        boom = "<class 'ValueError'>: boom"
        table = [
            ("coroutine", coroutine_raises, boom),
            ("future", future_raises, boom),
            ("thread", thread_raises, boom),
            ("keyError", thread_raises_key_error, "<class 'KeyError'>: 'absent'"),
            ("none", coroutine_answers_none, "Can't convert python obj of type 'NoneType' to string"),
            ("number", returns_a_number, "Can't convert python obj of type 'int' to string"),
        ]
        for name, handler, message in table:
            with self.subTest(name):
                tilvane.add("fails." + name, handler)
                outcome = events(dispatch("fails." + name))
                self.assertEqual(len(outcome), 1, outcome)
                self.assertEqual(outcome[0]["kind"], "handler")
                self.assertTrue(outcome[0]["message"].endswith(message), outcome[0]["message"])

    def test_a_cancel_reaches_each_form(self):
        seen = []
        coroutine_started = threading.Event()

        async def coroutine():
            coroutine_started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                seen.append("coroutine")
                raise
            return "slept"

        pending = concurrent.futures.Future()
        pending.add_done_callback(lambda f: f.cancelled() and seen.append("future"))

        @tilvane.inThread
        def thread():
            request = tilvane.currentRequest()
            stop = threading.Event()
            request.onCancel(stop.set)
            started.set()
            if not stop.wait(20):
                return "never cancelled"
            seen.append("thread")
            return "stopped early" if request.cancelled() else "not cancelled"

        started = threading.Event()
        cancelled = {"kind": "cancelled", "message": "Request 'cancel.%s' was cancelled"}
        table = [
            ("coroutine", coroutine, coroutine_started.is_set, [cancelled]),
            ("future", lambda: pending, lambda: True, [cancelled]),
            ("thread", thread, started.is_set, [{"resolved": "stopped early"}]),
        ]
        for name, handler, running, outcome in table:
            with self.subTest(name):
                tilvane.add("cancel." + name, handler)
                number = dispatch("cancel." + name)
                self.assertTrue(wait_until(running))
                self.assertIsNone(events(number, 0.05))
                probe.probe_cancel(number)
                expected = [dict(o, message=o["message"] % name) if "message" in o else o
                            for o in outcome]
                self.assertEqual(events(number), expected)
                self.assertIn(name, seen)

    def test_a_waiting_request_holds_up_no_other(self):
        gate = concurrent.futures.Future()

        async def slow_coroutine():
            return "coroutine " + await asyncio.wrap_future(gate)

        def slow_future():
            answer = concurrent.futures.Future()
            gate.add_done_callback(lambda g: answer.set_result("future " + g.result()))
            return answer

        @tilvane.inThread
        def slow_thread():
            return "thread " + gate.result(timeout=20)

        async def quick():
            await asyncio.sleep(0)
            return "quick"

        tilvane.add("quick", quick)
        slow = {}
        for name, handler in [("coroutine", slow_coroutine), ("future", slow_future),
                              ("thread", slow_thread)]:
            tilvane.add("slow." + name, handler)
            slow[name] = dispatch("slow." + name)
        for name in slow:
            with self.subTest(name):
                self.assertEqual(events(dispatch("quick")), [{"resolved": "quick"}])
                self.assertIsNone(events(slow[name], 0.05))
        gate.set_result("opened")
        for name, number in slow.items():
            with self.subTest(name):
                self.assertEqual(events(number), [{"resolved": name + " opened"}])

    def test_the_event_loop_outlives_a_stop(self):
        async def answer():
            return "still running"

        tilvane.add("afterStop", answer)
        loop = tilvane.eventLoop()
        loop.call_soon_threadsafe(loop.stop)
        for _ in range(2):
            self.assertEqual(events(dispatch("afterStop")), [{"resolved": "still running"}])

    def test_a_synchronous_caller_waits_for_a_coroutine(self):
        async def later(text):
            await asyncio.sleep(0.01)
            return "later " + text

        tilvane.add("later", later)
        self.assertEqual(tilvane.dispatchCommandLineArg('{"request":"later","data":["x"]}'),
                         "later x")

    def test_request_object_and_helpers(self):
        with self.assertRaises(RuntimeError) as raised:
            tilvane.currentRequest()
        self.assertIn("outside a request handler", str(raised.exception))
        with self.assertRaises(TypeError):
            tilvane.Request()
        with self.assertRaises(TypeError):
            tilvane.inThread(5)

        def handler(text, more="?"):
            """Answers at once."""
            return text + more

        marked = tilvane.inThread(handler)
        self.assertIs(tilvane.inThread(marked).__wrapped__, handler)
        self.assertEqual((marked("a", "b"), marked.__name__), ("ab", "handler"))
        self.assertEqual(inspect.signature(marked), inspect.signature(handler))

        def reports():
            request = tilvane.currentRequest()
            with self.assertRaises(ValueError):
                request.progress(float("nan"))
            with self.assertRaises(TypeError):
                request.progress(object())
            return request.name

        tilvane.add("reports", reports)
        self.assertEqual(events(dispatch("reports")), [{"resolved": "reports"}])
        self.assertIs(tilvane.eventLoop(), tilvane.eventLoop())
        self.assertIsInstance(tilvane.eventLoop(), asyncio.AbstractEventLoop)


class ServingTest(unittest.TestCase):
    """A serving program over real HTTP: the server's loop and the event loop
    go on while handlers wait."""

    def setUp(self):
        self.child, self.port = start_server_child(self, script=CHILD)

    def post(self, request, *data):
        status, _, body = exchange(self.port, "POST", "/api",
                                   json.dumps({"request": request, "data": list(data)}))
        return status, body

    def in_background(self, request, *data):
        result = {}
        worker = threading.Thread(target=lambda: result.update(answer=self.post(request, *data)))
        worker.start()
        self.addCleanup(worker.join, 20)
        return worker, result

    def test_other_requests_complete_while_each_form_waits(self):
        for form in ("coroutine", "future", "thread"):
            with self.subTest(form):
                worker, result = self.in_background(form, form + ".gate")
                self.assertTrue(wait_until(lambda: self.post("seen", form + ".gate")[1] == "waiting"))
                self.assertEqual(self.post("open", form + ".gate", "now"), (200, "opened"))
                worker.join(20)
                self.assertEqual(result["answer"], (200, form + " now"))

    def test_failures_answer_with_the_handlers_message(self):
        for form in ("coroutine", "future", "thread"):
            with self.subTest(form):
                self.assertEqual(self.post(form + "Fails"), (500, json.dumps(
                    {"error": "500", "value": "server error: <class 'ValueError'>: %s failed" % form},
                    separators=(",", ":"))))

    def test_an_interrupt_raised_in_a_coroutine_ends_the_server(self):
        status, body = self.post("coroutineInterrupts")
        self.assertEqual(status, 500)
        self.assertIn("<class 'KeyboardInterrupt'>", body)
        out, err = self.child.communicate(timeout=30)
        self.assertNotEqual(self.child.returncode, 0)
        self.assertIn("KeyboardInterrupt", err)
        self.assertNotIn("startHttpServer returned", out)

    def test_a_client_that_hangs_up_cancels_each_form(self):
        for form in ("coroutine", "future", "thread"):
            with self.subTest(form):
                gate = form + ".hangup"
                body = json.dumps({"request": form, "data": [gate]}).encode()
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as client:
                    client.sendall(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                   b"Content-Length: %d\r\n\r\n%s" % (self.port, len(body), body))
                    self.assertTrue(wait_until(lambda: self.post("seen", gate)[1] == "waiting"))
                self.assertTrue(wait_until(lambda: self.post("seen", gate)[1] == "cancelled"),
                                self.post("seen", gate))

    def test_the_program_ends_with_requests_still_waiting(self):
        pending = [self.in_background(name) for name in ("stubborn", "sleeper")]
        for name in ("stubborn", "sleeper"):
            self.assertTrue(wait_until(lambda: self.post("seen", name)[1] == "waiting"), name)
        self.assertEqual(self.post("quit"), (200, "bye"))
        out, err = self.child.communicate(timeout=30)
        self.assertEqual(self.child.returncode, 0, err)
        self.assertIn("startHttpServer returned", out)
        self.assertIn("stubborn ignored a cancel", out)
        self.assertNotIn("Fatal Python error", err)
        for worker, result in pending:
            worker.join(20)
            self.assertEqual(result["answer"][0], 503)


class EndingTest(unittest.TestCase):
    def test_a_program_ends_while_handlers_run_on_other_threads(self):
        # They wake up while the interpreter finalises: the process ends
        # cleanly instead of aborting in the thread that the interpreter
        # would end from under them.
        with tempfile.TemporaryDirectory(prefix="tilvane-py-ending-") as folder:
            page = os.path.join(folder, "index.html")
            with open(page, "w") as f:
                f.write("<p>ending</p>")
            child = subprocess.run([sys.executable, "-B", ENDING_CHILD, str(free_port()), page],
                                   cwd=folder, capture_output=True, text=True, timeout=60)
        out, err = child.stdout, child.stderr
        self.assertIn("main returns", out)
        self.assertEqual(child.returncode, 0, err)
        self.assertNotIn("terminate called", err)


if __name__ == "__main__":
    unittest.main()
