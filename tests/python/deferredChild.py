"""A Python program whose handlers answer later, for test_deferred.

    deferredChild.py <port> <page>

Every slow handler waits for its gate, named by its argument, which the
request "open" opens with a text; "seen" tells what a handler saw so far.
"""

import asyncio
import concurrent.futures
import sys
import threading
import time

import tilvane

gates = {}
seen = {}
lock = threading.Lock()


def gate(name):
    with lock:
        return gates.setdefault(name, concurrent.futures.Future())


async def coroutine(name):
    seen[name] = "waiting"
    try:
        return "coroutine " + await asyncio.wrap_future(gate(name))
    except asyncio.CancelledError:
        seen[name] = "cancelled"
        raise


def future(name):
    seen[name] = "waiting"
    answer = concurrent.futures.Future()
    answer.add_done_callback(lambda f: f.cancelled() and seen.__setitem__(name, "cancelled"))
    gate(name).add_done_callback(
        lambda g: answer.set_running_or_notify_cancel() and answer.set_result("future " + g.result()))
    return answer


@tilvane.inThread
def thread(name):
    seen[name] = "waiting"
    cancelled = threading.Event()
    tilvane.currentRequest().onCancel(cancelled.set)
    deadline = time.monotonic() + 20
    while not cancelled.wait(0.01) and time.monotonic() < deadline:
        if gate(name).done():
            return "thread " + gate(name).result()
    seen[name] = "cancelled"
    return "given up"


def open_gate(name, text):
    gate(name).set_result(text)
    return "opened"


async def coroutine_fails():
    await asyncio.sleep(0)
    raise ValueError("coroutine failed")


def future_fails():
    failed = concurrent.futures.Future()
    threading.Thread(target=failed.set_exception, args=(ValueError("future failed"),)).start()
    return failed


@tilvane.inThread
def thread_fails():
    raise ValueError("thread failed")


async def stubborn():
    seen["stubborn"] = "waiting"
    while True:
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            print("stubborn ignored a cancel", flush=True)


@tilvane.inThread
def sleeper():
    seen["sleeper"] = "waiting"
    time.sleep(30)
    return "slept"


def quit_():
    tilvane.stop()
    return "bye"


port, page = int(sys.argv[1]), sys.argv[2]
tilvane.setUseGlobalToken(False)
for name, handler in [("coroutine", coroutine), ("future", future), ("thread", thread),
                      ("open", open_gate), ("seen", lambda name: seen.get(name, "")),
                      ("coroutineFails", coroutine_fails), ("futureFails", future_fails),
                      ("threadFails", thread_fails), ("stubborn", stubborn),
                      ("sleeper", sleeper), ("quit", quit_)]:
    tilvane.add(name, handler)
tilvane.startHttpServer(page, port, "127.0.0.1", True)
print("startHttpServer returned", flush=True)
