"""A Python program whose other threads work while tilvane serves, for
test_threads.

    threadChild.py timer <port> <page>   a threading.Timer stops the server
    threadChild.py clock <port> <page>   a thread pushes the time into /ws pages
"""

import sys
import threading

import tilvane

mode, port, page = sys.argv[1], int(sys.argv[2]), sys.argv[3]
stopped = threading.Event()


def stop_from_timer():
    print("timer fired", flush=True)
    tilvane.stop()


def clock():
    tick = 0
    while not stopped.wait(0.05):
        tick += 1
        tilvane.callJs("clock", str(tick))


def stopper():
    stopped.set()
    tilvane.stop()
    return "stopping"


tilvane.setUseServer(True)
if mode == "timer":
    threading.Timer(0.5, stop_from_timer).start()
else:
    tilvane.add("stopper", stopper)
    threading.Thread(target=clock).start()
tilvane.start(page, port, "127.0.0.1", run=True)
print("start returned", flush=True)
stopped.set()
