"""A Python program in desktop mode, for test_window: a thread pushes into
the window's page until the page answers, then stops the window.

    windowChild.py <page>
"""

import sys
import threading

import tilvane

answered = threading.Event()


def got(value):
    print("page got " + value, flush=True)
    answered.set()
    return ""


def pusher():
    tick = 0
    while not answered.wait(0.1):
        tick += 1
        tilvane.callJs("clock", str(tick))
    tilvane.stop()  # from this thread, not from the loop's


tilvane.add("got", got)
threading.Thread(target=pusher).start()
tilvane.startDesktop(sys.argv[1], "window test", 320, 240, True, False, True)
print("startDesktop returned", flush=True)
