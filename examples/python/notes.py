"""Notes: a page of notes kept in storage, a clock pushed from a thread.

    python3 notes.py [port]

Opens a window, or serves http://localhost:8000 where no display exists.
The Quit button or Ctrl-C ends it.
"""

import os
import sys
import threading
import time

import tilvane

here = os.path.dirname(os.path.abspath(__file__))
port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
stopped = threading.Event()


def stamp(text):
    """The line the page keeps for a new note."""
    return time.strftime("%H:%M ") + text.strip()


def quit_app():
    tilvane.stop()
    return "bye"


def clock():
    # Calls into the page are safe from any thread while start() runs.
    while not stopped.wait(1.0):
        tilvane.callJs("clock", time.strftime("%H:%M:%S"))


tilvane.add("stamp", stamp)
tilvane.add("quit", quit_app)
# The page reads and writes its notes with "getStoredVal" / "setStoredVal".
tilvane.enableStorage(os.path.join(here, "notes.json"))
threading.Thread(target=clock, daemon=True).start()
try:
    tilvane.start(os.path.join(here, "web", "index.html"), port=port, bindAddr="localhost",
                  title="Notes", width=480, height=600, run=True)
except KeyboardInterrupt:
    pass
finally:
    stopped.set()
print("notes: bye")
