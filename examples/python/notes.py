"""Notes: a page of notes kept in storage, a folder listing done natively, a
clock pushed from a thread.

    python3 notes.py [--window] [port]

Opens a window, or serves http://localhost:8000 where no display exists or
/.dockerenv is present; --window asks for the window even then.
"""

import json
import os
import sys
import threading
import time

import tilvane

here = os.path.dirname(os.path.abspath(__file__))


# Runs on the loop's thread, like every handler: a slow one holds up the page.
def listFolder(path):
    try:
        with os.scandir(path or ".") as entries:
            names = [entry.name + ("/" if entry.is_dir() else "") for entry in entries]
    except OSError as error:
        # Raised, it reaches the page as a failed request.
        raise RuntimeError(f"cannot list {path}: {error.strerror}") from None
    return json.dumps(sorted(names))


def quitApp():
    tilvane.stop()
    return "bye"


def clock(stopping):
    # Calls into the page are safe from any thread while start() runs.
    while not stopping.is_set():
        tilvane.callJs("clock", time.strftime("%H:%M:%S"))
        stopping.wait(1.0)


port = 8000
for arg in sys.argv[1:]:
    if arg == "--window":
        tilvane.setUseServer(False)
    else:
        port = int(arg)

tilvane.add("listFolder", listFolder)
tilvane.add("quit", quitApp)
# The page reads and writes its notes with "getStoredVal" / "setStoredVal".
tilvane.enableStorage(os.path.join(here, "notes.json"))

stopping = threading.Event()
ticker = threading.Thread(target=clock, args=(stopping,))
ticker.start()
try:
    # start() lets other threads run while it waits; Ctrl-C ends it.
    tilvane.start(os.path.join(here, "web", "index.html"), port=port, bindAddr="localhost",
                  title="Notes", width=480, height=640, resizable=True, debug=False, run=True)
except KeyboardInterrupt:
    pass
finally:
    stopping.set()
    ticker.join()
print("notes: bye")
