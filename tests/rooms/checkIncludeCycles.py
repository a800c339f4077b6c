#!/usr/bin/env python3
"""Fails when the project's own #include "..." lines form a cycle under src/.

A header and the source of the same name are one module: a module that
includes a header which leads back, through headers, to the module's own
header depends on itself (webview.cpp -> bind.hpp -> webview.hpp). Plain
header-to-header cycles are reported too.

Translation units too: module A depends on module B when A's header or A's
source includes B's header. A ring of such modules (a.cpp includes b.hpp,
b.cpp includes a.hpp) is a cycle even though no header leads back to
itself; each ring is reported once, unless it lies within one of the
KNOWN_UNIT_CYCLES, which are being taken apart.

usage: checkIncludeCycles.py SRC_DIR [INCLUDE_DIR...]
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SUFFIXES = (".hpp", ".h", ".cpp", ".cc", ".c")

# Rings of modules (paths below SRC_DIR without suffix) tolerated for now.
# A ring found inside one of these passes; one that reaches outside fails.
# Once a ring is gone the check says so: take its entry out then.
KNOWN_UNIT_CYCLES = [
    {"desktop/webview", "desktop/bind", "desktop/dispatch"},
]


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


def moduleOf(path):
    return path.with_suffix("")


def strongComponents(graph):
    """Tarjan's strongly connected components of {node: [node...]}."""
    index, low, onStack, stack, components = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        onStack.add(node)
        for nxt in graph.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in onStack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = set()
            while True:
                top = stack.pop()
                onStack.discard(top)
                component.add(top)
                if top == node:
                    break
            components.append(component)

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return components


def ringThrough(start, component, graph):
    """A shortest ring from `start` back to itself inside `component`."""
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in component:
                continue
            if nxt == start:
                ring = [node]
                while previous[ring[-1]] is not None:
                    ring.append(previous[ring[-1]])
                return [start, *reversed(ring[:-1]), start] if len(ring) > 1 else [start, node, start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return [start, start]


def unitCycles(files, headers, src, show):
    modules = {}
    for f in files:
        modules.setdefault(moduleOf(f), set()).update(moduleOf(t) for t in headers[f])
    graph = {m: sorted(d for d in deps if d != m and d in modules) for m, deps in modules.items()}
    found = set()
    tolerated = set()
    for component in strongComponents(graph):
        if len(component) < 2:
            continue
        names = {show(m) for m in component}
        known = [i for i, ring in enumerate(KNOWN_UNIT_CYCLES) if names <= ring]
        if known:
            tolerated.update(known)
            continue
        ring = ringThrough(min(component), component, graph)
        found.add("translation units " + " -> ".join(show(m) for m in ring))
    for i, ring in enumerate(KNOWN_UNIT_CYCLES):
        if i not in tolerated and all((src / m).with_suffix(".cpp").is_file() for m in ring):
            print(f"note: the known cycle among {', '.join(sorted(ring))} is gone; remove it from KNOWN_UNIT_CYCLES")
    return found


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
    cycles |= unitCycles(files, headers, src, show)
    for line in sorted(cycles):
        print(f"include cycle: {line}")
    if cycles:
        return 1
    print(f"no include cycle among {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
