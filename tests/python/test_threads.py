"""Other Python threads run while a blocking call serves (threadChild.py, a
child process, so that a loop that never lets them run fails the test by
its time limit instead of hanging the suite), and leave the loop's own state
to the loop's thread."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tilvane

from support import WebSocket, exchange, free_port, scratch_folder, wait_for_port

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "threadChild.py")


class ThreadsTest(unittest.TestCase):
    def start_child(self, mode):
        folder = tempfile.TemporaryDirectory(prefix="tilvane-py-threads-")
        self.addCleanup(folder.cleanup)
        page = os.path.join(folder.name, "index.html")
        with open(page, "w") as f:
            f.write("<p>threads</p>")
        port = free_port()
        child = subprocess.Popen([sys.executable, "-B", CHILD, mode, str(port), page],
                                 cwd=folder.name, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        return child, port

    def test_a_timer_thread_stops_a_serving_start(self):
        child, _ = self.start_child("timer")
        # No request arrives: the timer alone must end the loop.
        out, err = child.communicate(timeout=20)
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual([line for line in out.splitlines() if not line.startswith(("DEBUG", "INFO"))],
                         ["timer fired", "start returned"])

    def test_a_thread_pushes_into_a_ws_page_while_the_loop_runs(self):
        child, port = self.start_child("clock")
        self.assertTrue(wait_for_port(port, child), "the server never listened")
        socket = WebSocket(port)
        try:
            ticks = [json.loads(socket.receive()) for _ in range(3)]
        finally:
            socket.close()
        for message in ticks:
            self.assertEqual(message["function"], "clock")
            self.assertTrue(message["args"][0].isdigit(), message)
        self.assertLess(int(ticks[0]["args"][0]), int(ticks[2]["args"][0]))

        token = exchange(port, "POST", "/api", json.dumps({"request": "getGlobalToken", "data": []}))[1]
        status, _, body = exchange(port, "POST", "/api",
                                   json.dumps({"request": "stopper", "data": []}),
                                   {"global-token": token["global-token"]})
        self.assertEqual((status, body), (200, "stopping"))
        out, err = child.communicate(timeout=20)
        self.assertEqual(child.returncode, 0, err)
        self.assertIn("start returned", out)


class LoopThreadTest(unittest.TestCase):
    """In this process: a loop on a thread of its own, calls from this one."""

    def test_handlers_are_added_from_any_thread_storage_and_replay_stay_the_loops(self):
        with scratch_folder():
            with open("index.html", "w") as f:
                f.write("<p>page</p>")
            port = free_port()
            # A daemon: should stop() fail, the suite still ends.
            serving = threading.Thread(target=tilvane.startHttpServer, daemon=True,
                                       args=("index.html", port, "127.0.0.1", True))
            tilvane.add("early", lambda: "")
            serving.start()
            # Listening, so that the stop below cannot come before the start.
            self.assertTrue(wait_for_port(port, serving), "never listened")
            try:
                token = exchange(port, "POST", "/api", json.dumps(
                    {"request": "getGlobalToken", "data": []}))[1]["global-token"]
                for add, name in [(tilvane.add, "late"), (tilvane.addRequest, "later")]:
                    with self.subTest(name):
                        add(name, lambda value, name=name: name + " " + value)
                        status, _, body = exchange(
                            port, "POST", "/api", json.dumps({"request": name, "data": ["x"]}),
                            {"global-token": token})
                        self.assertEqual((status, body), (200, name + " x"))
                with self.assertRaises(RuntimeError) as refused:
                    tilvane.enableStorage("storage.json")
                self.assertEqual(str(refused.exception), "enableStorage() cannot be called while "
                                 "another thread runs the loop: call it before start() or from a "
                                 "handler")
                table = [
                    lambda: tilvane.dispatchCommandLineArg('{"request":"early","data":null}'),
                    lambda: tilvane.readAndParseJsonCmdFile("requests.log"),
                ]
                for call in table:
                    with self.assertRaises(RuntimeError):
                        call()
                self.assertIsNone(tilvane.callJs("nobody", "listens"))
            finally:
                tilvane.stop()
                serving.join(20)
        self.assertFalse(serving.is_alive())
        self.assertIsNone(tilvane.add("after", lambda: "ok"))
        self.assertEqual(tilvane.dispatchCommandLineArg('{"request":"after","data":null}'), "ok")


if __name__ == "__main__":
    unittest.main()
