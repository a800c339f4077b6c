"""A Python program serving with tilvane (serverChild.py, a child process,
so that Ctrl-C can be sent to it), asked over real HTTP."""

import errno
import json
import signal
import socket
import threading
import unittest

import tilvane

from support import SERVER_PAGE as PAGE, exchange, scratch_folder, start_server_child


class ServerTest(unittest.TestCase):
    def start_child(self):
        return start_server_child(self)

    @staticmethod
    def post(port, request, data, token=None):
        status, headers, body = exchange(
            port, "POST", "/api", json.dumps({"request": request, "data": data}),
            {"global-token": token} if token else {})
        return status, body, headers

    def finish(self, child):
        out, err = child.communicate(timeout=30)
        return child.returncode, out, err

    def test_serves_the_page_and_handlers_until_a_handler_stops_it(self):
        child, port = self.start_child()
        self.assertEqual(exchange(port, "GET", "/")[::2], (200, PAGE))
        status, body, headers = self.post(port, "getGlobalToken", [])
        self.assertEqual((status, body), (200, '{"useGlobalToken":true}'))
        token = headers["global-token"]

        table = [
            ("echo", ["a", 1, None], 200, "a|1|null"),
            ("missingKey", None, 500, '{"error":"500","value":"request doesn\'t contain valid json"}'),
            ("valueError", None, 500,
             '{"error":"500","value":"server error: <class \'ValueError\'>: bad value"}'),
            # The name the page asked for is said, so that a typo shows.
            ("lsit", [], 404, '{"error":"404","value":"404 - Request unknown: \\"lsit\\""}'),
            ("stopper", ["now"], 200, "stopping now"),
        ]
        for request, data, status, body in table:
            with self.subTest(request):
                self.assertEqual(self.post(port, request, data, token)[:2], (status, body))

        code, out, err = self.finish(child)
        self.assertEqual(code, 0, err)
        self.assertIn("startHttpServer returned", out)

    def test_ctrl_c_ends_a_running_server(self):
        child, _ = self.start_child()
        child.send_signal(signal.SIGINT)
        code, out, err = self.finish(child)
        self.assertNotEqual(code, 0)
        self.assertIn("KeyboardInterrupt", err)
        self.assertNotIn("startHttpServer returned", out)

    def test_interrupt_raised_in_a_handler_ends_the_server(self):
        child, port = self.start_child()
        token = self.post(port, "getGlobalToken", [])[2]["global-token"]
        status, body, _ = self.post(port, "interrupt", None, token)
        self.assertEqual(status, 500)
        self.assertIn("<class 'KeyboardInterrupt'>", body)
        code, out, err = self.finish(child)
        self.assertNotEqual(code, 0)
        self.assertIn("KeyboardInterrupt", err)


class StartErrorTest(unittest.TestCase):
    """Failures to listen, in this process: they end startHttpServer before
    its loop runs."""

    def test_error_classes(self):
        with scratch_folder(), socket.socket() as taken:
            with open("index.html", "w") as f:
                f.write("<p>page</p>")
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            table = [
                ("127.0.0.1", port, tilvane.system_error, errno.EADDRINUSE,
                 "bind: Address already in use"),
                ("192.0.2.1", 0, tilvane.system_error, errno.EADDRNOTAVAIL,
                 "bind: Cannot assign requested address"),
                ("no-such-host.invalid", 0, tilvane.ServerException, None, "resolve: "),
            ]
            for address, port_, cls, number, message in table:
                with self.subTest(address):
                    # Should the server listen after all, it must not block the suite.
                    guard = threading.Timer(10, tilvane.stop)
                    guard.start()
                    try:
                        with self.assertRaises(tilvane.TilvaneException) as raised:
                            tilvane.startHttpServer("index.html", port_, address, True)
                    finally:
                        guard.cancel()
                    self.assertIs(type(raised.exception), cls)
                    self.assertEqual(isinstance(raised.exception, OSError), number is not None)
                    self.assertEqual(getattr(raised.exception, "errno", None), number)
                    self.assertTrue(str(raised.exception).startswith(
                        "Unexpected error encountered: " + message), str(raised.exception))


if __name__ == "__main__":
    unittest.main()
