#!/usr/bin/env python3
"""Fails when the project's own #include "..." lines form a cycle under src/.

A header and the source of the same name are one module: a module that
includes a header which leads back, through headers, to the module's own
header depends on itself (webview.cpp -> bind.hpp -> webview.hpp). Plain
header-to-header cycles are reported too.

usage: checkIncludeCycles.py SRC_DIR [INCLUDE_DIR...]
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".c")


def includes(path, roots):
    found = []
    for name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
        for root in [path.parent, *roots]:
            target = (root / name).resolve()
            if target.is_file():
                found.append(target)
                break
    return found


def ownHeader(path):
    if path.suffix in (".hpp", ".h"):
        return path
    for suffix in (".hpp", ".h"):
        header = path.with_suffix(suffix)
        if header.is_file():
            return header
    return None


def headerPath(start, goal, graph):
    """The chain of headers from `start` to `goal`, or None."""
    seen = {start}
    stack = [(start, [start])]
    while stack:
        node, chain = stack.pop()
        if node == goal:
            return chain
        for nxt in graph.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                stack.append((nxt, chain + [nxt]))
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1]).resolve()
    roots = [src] + [pathlib.Path(p).resolve() for p in argv[2:]]
    files = sorted(p.resolve() for p in src.rglob("*") if p.suffix in SUFFIXES and p.is_file())
    graph = {f: includes(f, roots) for f in files}
    headers = {f: [t for t in ts if t.suffix in (".hpp", ".h")] for f, ts in graph.items()}

    def show(p):
        return str(p.relative_to(src)) if p.is_relative_to(src) else str(p)

    cycles = set()
    for f in files:
        own = ownHeader(f)
        if own is None:
            continue
        for first in headers[f]:
            if first == own and f == own:
                cycles.add(f"{show(f)} includes itself")
                continue
            if first == own:
                continue
            chain = headerPath(first, own, headers)
            if chain:
                cycles.add(" -> ".join(show(p) for p in [f, *chain]))
    for line in sorted(cycles):
        print(f"include cycle: {line}")
    if cycles:
        return 1
    print(f"no include cycle among {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
