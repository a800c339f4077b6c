"""Serves sys.argv[1] on a port the system chooses and prints the one
tilvane.serverPort() reports once the server listens."""

import sys
import threading
import time

import tilvane


def report():
    for _ in range(1000):
        port = tilvane.serverPort()
        if port:
            print("port: %d" % port, flush=True)
            return
        time.sleep(0.01)
    print("port: none", flush=True)


print("before: %d" % tilvane.serverPort(), flush=True)
threading.Thread(target=report, daemon=True).start()
tilvane.startHttpServer(sys.argv[1], 0, "127.0.0.1", True)
