"""Type-checks app.py and misuse.py with the modules that PYTHON (argv[1])
imports: Debian's mypy (run by that interpreter) and pyright (npm, from
node_modules here) must both accept app.py and both reject misuse.py's call,
which shows that they read the installed stubs rather than guessing Any."""

import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
PYRIGHT = HERE / "node_modules" / ".bin" / "pyright"


def check(name, command):
    failures = []
    for source, wanted in (("app.py", 0), ("misuse.py", 1)):
        done = subprocess.run(command + [str(HERE / source)], capture_output=True, text=True,
                              cwd=HERE, timeout=300)
        said = done.stdout + done.stderr
        if done.returncode != wanted or (wanted and "port" not in said):
            failures.append("%s on %s: exit %d, wanted %d\n%s" % (name, source, done.returncode,
                                                                  wanted, said))
    return failures


def main():
    python = sys.argv[1]
    failures = check("mypy", [python, "-m", "mypy", "--strict", "--no-incremental",
                              "--cache-dir", os.devnull])
    if PYRIGHT.exists():
        failures += check("pyright", [str(PYRIGHT), "--pythonpath", python])
    elif os.environ.get("CI"):
        failures.append("pyright is missing: npm ci in %s" % HERE)
    else:
        print("pyright is not installed here (npm ci in %s): mypy only" % HERE)
    if failures:
        sys.exit("\n".join(failures))
    print("types: app.py accepted, misuse.py rejected")


if __name__ == "__main__":
    main()
