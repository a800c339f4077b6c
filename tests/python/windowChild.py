"""A Python program in desktop mode, for test_window.

    windowChild.py push <page>   a thread pushes into the window's page until
                                 the page answers, then stops the window
    windowChild.py wait <page>   the window stays until Ctrl-C
    windowChild.py later <page>  handlers of each form answer later, while
                                 the page's other requests go on
"""

import asyncio
import concurrent.futures
import sys
import threading

import tilvane

answered = threading.Event()


def got(value):
    # One write, so that a log line from the window's thread cannot land inside it.
    sys.stdout.write("page got " + value + "\n")
    sys.stdout.flush()
    answered.set()
    return ""


def pusher():
    tick = 0
    while not answered.wait(0.1):
        tick += 1
        tilvane.callJs("clock", str(tick))
    tilvane.stop()  # from this thread, not from the loop's


gates = {form: concurrent.futures.Future() for form in ("coroutine", "future", "thread")}


async def coroutine():
    return "coroutine " + await asyncio.wrap_future(gates["coroutine"])


def future():
    answer = concurrent.futures.Future()
    gates["future"].add_done_callback(lambda g: answer.set_result("future " + g.result()))
    return answer


@tilvane.inThread
def thread():
    return "thread " + gates["thread"].result(timeout=30)


def open_gate(form):
    gates[form].set_result("opened")
    return ""


mode, page = sys.argv[1], sys.argv[2]
tilvane.add("got", got)
for name, handler in [("coroutine", coroutine), ("future", future), ("thread", thread),
                      ("open", open_gate), ("quick", lambda: "quick"), ("stop", lambda: tilvane.stop() or "")]:
    tilvane.add(name, handler)
if mode == "push":
    threading.Thread(target=pusher).start()
tilvane.startDesktop(page, "window test", 320, 240, True, False, True)
print("startDesktop returned", flush=True)
