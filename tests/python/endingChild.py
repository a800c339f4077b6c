"""A Python program that serves from a daemon thread and returns from its
main thread while handlers still run, for test_deferred.

    endingChild.py <port> <page>

It asks itself for two naps, one on a worker thread and one on the
server's thread, and returns once both have begun. An object whose
finaliser takes a while keeps the interpreter finalising when they wake up.
"""

import gc
import sys
import threading
import time

import tilvane

from support import exchange, wait_for_port

began = {"nap": threading.Event(), "napInThread": threading.Event()}


def napper(name):
    def nap():
        began[name].set()
        time.sleep(0.5)
        return "rested"
    return nap


class SlowToGo:
    def __del__(self, sleep=time.sleep):  # bound now: the module is gone by then
        sleep(0.8)


# Garbage in a cycle, with the collector off: collected only by the
# interpreter's last collection, while it finalises.
gc.disable()
slow_to_go = SlowToGo()
slow_to_go.cycle = slow_to_go
del slow_to_go
port, page = int(sys.argv[1]), sys.argv[2]
tilvane.setUseGlobalToken(False)
tilvane.add("nap", napper("nap"))
tilvane.add("napInThread", tilvane.inThread(napper("napInThread")))
server = threading.Thread(target=tilvane.startHttpServer, args=(page, port, "127.0.0.1", True),
                          daemon=True)
server.start()
wait_for_port(port, server)
for request in ("napInThread", "nap"):  # the worker's first: the other holds up the server
    threading.Thread(target=exchange, daemon=True,
                     args=(port, "POST", "/api", '{"request":"%s","data":[]}' % request)).start()
    began[request].wait(10)
print("main returns", flush=True)
