"""Helpers shared by the Python tests: the library's console output, a
scratch folder, free ports and bounded HTTP exchanges."""

import base64
import contextlib
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import time


@contextlib.contextmanager
def captured_output(lines):
    """Collects what the library writes to standard output (file descriptor 1)
    while the block runs, as a list of lines."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield lines
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            text = sink.read().decode("utf-8", "replace")
            sys.stdout.write(text)
            lines.extend(text.splitlines())


@contextlib.contextmanager
def scratch_folder():
    previous = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="tilvane-py-") as folder:
        os.chdir(folder)
        try:
            yield folder
        finally:
            os.chdir(previous)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, server, seconds=20):
    """True once something accepts on the port; False when the server (a
    process or a thread) ended or the time ran out."""
    alive = server.is_alive if hasattr(server, "is_alive") else lambda: server.poll() is None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and alive():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


SERVER_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serverChild.py")
SERVER_PAGE = "<p>served by Python</p>"


def start_server_child(test, python=sys.executable, env=None, script=SERVER_CHILD):
    """serverChild.py (or `script`) serving a page of its own on a free port,
    ended when the test ends: (process, port)."""
    folder = tempfile.TemporaryDirectory(prefix="tilvane-py-server-")
    test.addCleanup(folder.cleanup)
    page = os.path.join(folder.name, "index.html")
    with open(page, "w") as f:
        f.write(SERVER_PAGE)
    port = free_port()
    child = subprocess.Popen([python, "-B", script, str(port), page], cwd=folder.name,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def end():
        if child.poll() is None:
            child.kill()
        child.communicate(timeout=30)

    test.addCleanup(end)
    test.assertTrue(wait_for_port(port, child), "the server never listened")
    return child, port


def exchange(port, method, path, body=None, headers=None):
    """One request on a fresh connection: status, headers (lower-case names)
    and body text."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        headers = {name.lower(): value for name, value in response.getheaders()}
        return response.status, headers, response.read().decode()
    finally:
        connection.close()


class WebSocket:
    """The client side of a /ws connection, enough to read what the server
    pushes: the opening handshake and unmasked text frames."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        self.reader = self.sock.makefile("rb")
        status = self.reader.readline()
        if b" 101 " not in status:
            raise OSError("no WebSocket upgrade: %r" % status)
        while self.reader.readline() not in (b"\r\n", b""):
            pass

    def _exactly(self, count):
        data = self.reader.read(count)
        if len(data) != count:
            raise EOFError("connection closed")
        return data

    def receive(self):
        """The next text message."""
        first, second = self._exactly(2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(self._exactly(2), "big")
        elif length == 127:
            length = int.from_bytes(self._exactly(8), "big")
        payload = self._exactly(length)
        if first & 0x0F != 1:
            raise OSError("not a text frame: opcode %d" % (first & 0x0F))
        return payload.decode()

    def close(self):
        self.reader.close()
        self.sock.close()
