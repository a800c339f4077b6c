"""Helpers shared by the Python tests: the library's console output, a
scratch folder, free ports and bounded HTTP exchanges."""

import contextlib
import http.client
import os
import socket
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


def wait_for_port(port, process, seconds=20):
    """True once something accepts on the port; False when the process ended
    or the time ran out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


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
