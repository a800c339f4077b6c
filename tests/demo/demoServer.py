"""The demo's long job and clock in Python, serving the demo page on the
port given, so that the page's tests run against it as against the C++ one.

    python3 demoServer.py PORT

The page is ./web2/index.html in the working directory.
"""

import asyncio
import sys
import threading
import time

import tilvane


# A coroutine runs on the module's event loop: no thread waits while it
# sleeps, and a cancel from the page arrives as CancelledError.
async def longJob():
    request = tilvane.currentRequest()
    for step in range(1, 31):
        try:
            await asyncio.sleep(0.1)
        except asyncio.CancelledError:
            print(f"Long job cancelled at step {step}", flush=True)
            raise
        request.progress(step * 100 // 30)  # percent, to the page's onProgress
    return "done in 30 steps"


def clock(stopping):
    while not stopping.is_set():
        tilvane.callJs("showPush", time.strftime("%H:%M:%S"))
        stopping.wait(1.0)


tilvane.add("longJob", longJob)
stopping = threading.Event()
ticker = threading.Thread(target=clock, args=(stopping,))
ticker.start()
try:
    tilvane.setUseServer(True)
    tilvane.start("./web2/index.html", port=int(sys.argv[1]), bindAddr="localhost", run=True)
except KeyboardInterrupt:
    pass
finally:
    stopping.set()
    ticker.join()
