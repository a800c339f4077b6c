"""A Python program in desktop mode, for test_window.

    windowChild.py push <page>   a thread pushes into the window's page until
                                 the page answers, then stops the window
    windowChild.py wait <page>   the window stays until Ctrl-C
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


mode, page = sys.argv[1], sys.argv[2]
tilvane.add("got", got)
if mode == "push":
    threading.Thread(target=pusher).start()
tilvane.startDesktop(page, "window test", 320, 240, True, False, True)
print("startDesktop returned", flush=True)
