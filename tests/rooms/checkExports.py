#!/usr/bin/env python3
"""Compares the dynamic symbols a shared object exports with its interface.

With --cxx-header/--c-header the interface is read from the headers by the
compiler (clang's AST, which also gives each declaration's mangled name):
  required  every non-inline function and extern variable of namespace
            tilvane, every function of the C header, and the typeinfo, its
            name and the vtable of every public class with a base (the error
            kinds, which cross into the application's catch blocks);
  allowed   members of the public classes, and typeinfo/vtable of the
            others (vague linkage: present only when the library
            instantiates them).
With --module NAME (a Python extension module) exactly PyInit_NAME is
required for each module name; with --symbol NAME, exactly NAME.

Prints what is missing and what is exported beyond the interface, and fails
if either is not empty.
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

# Symbols the linker defines in every shared object.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, check=True, capture_output=True, text=True).stdout


def exported_symbols(nm, library):
    names = set()
    for line in run(nm, "-D", "--defined-only", library).splitlines():
        fields = line.split()
        if len(fields) < 3 or fields[1] in "Aa" or fields[2] in LINKER_SYMBOLS:
            continue
        names.add(fields[2].split("@")[0])
    return names


def ast_documents(clang, args, source):
    """Every top-level JSON document of a filtered -ast-dump=json run."""
    text = run(clang, *args, "-fsyntax-only", "-Xclang", "-ast-dump=json", source)
    decoder, pos, docs = json.JSONDecoder(), 0, []
    while True:
        start = text.find("{", pos)
        if start < 0:
            return docs
        doc, pos = decoder.raw_decode(text, start)
        docs.append(doc)


def has_body(node):
    return any(child.get("kind") == "CompoundStmt" for child in node.get("inner", []))


def exportable(node):
    return not (node.get("isImplicit") or node.get("inline") or node.get("constexpr")
                or node.get("storageClass") == "static" or has_body(node))


def class_mangling(name):
    return f"N7tilvane{len(name)}{name}E"


def cxx_interface(clang, include_dirs, headers):
    """(required mangled names, public class names, classes with a base)."""
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as probe:
        probe.write("".join(f'#include "{h}"\n' for h in headers))
        probe.flush()
        docs = ast_documents(clang, ["-x", "c++", "-std=c++20", *(f"-I{d}" for d in include_dirs),
                                     "-Xclang", "-ast-dump-filter=tilvane"], probe.name)
    required, classes, polymorphic = set(), set(), set()

    def declarations(namespace):
        # Nested namespaces (tilvane::detail) are part of the interface too.
        for node in namespace.get("inner", []):
            if node.get("kind") == "NamespaceDecl":
                yield from declarations(node)
            else:
                yield node

    for doc in docs:
        if doc.get("kind") != "NamespaceDecl" or doc.get("name") != "tilvane":
            continue
        for node in declarations(doc):
            kind = node.get("kind")
            if kind == "FunctionDecl" and exportable(node):
                required.add(node["mangledName"])
            elif kind == "VarDecl" and node.get("storageClass") == "extern":
                required.add(node["mangledName"])
            elif kind == "CXXRecordDecl" and node.get("completeDefinition"):
                classes.add(node["name"])
                if node.get("bases"):
                    polymorphic.add(node["name"])
    for name in polymorphic:
        required |= {"_ZT" + kind + class_mangling(name) for kind in "ISV"}
    return required, classes


def c_interface(clang, include_dirs, header):
    with tempfile.NamedTemporaryFile("w", suffix=".c") as probe:
        probe.write(f'#include "{header}"\n')
        probe.flush()
        (doc,) = ast_documents(clang, ["-x", "c", "-std=c99", *(f"-I{d}" for d in include_dirs)],
                               probe.name)
    return {node["name"] for node in doc.get("inner", [])
            if node.get("kind") == "FunctionDecl" and exportable(node)}


def demangled(cxxfilt, names):
    names = sorted(names)
    return dict(zip(names, run(cxxfilt, stdin="\n".join(names) + "\n").splitlines()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("--include-dir", action="append", default=[])
    parser.add_argument("--cxx-header", action="append", default=[])
    parser.add_argument("--c-header", action="append", default=[])
    parser.add_argument("--module", action="append", default=[])
    parser.add_argument("--symbol", action="append", default=[])
    parser.add_argument("--clang", default="clang++")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--cxxfilt", default="c++filt")
    args = parser.parse_args()

    required, classes = set(), set()
    if args.cxx_header:
        required, classes = cxx_interface(args.clang, args.include_dir, args.cxx_header)
    for header in args.c_header:
        required |= c_interface(args.clang, args.include_dir, header)
    required |= {"PyInit_" + name for name in args.module}
    required |= set(args.symbol)
    if not required:
        sys.exit("no interface given: nothing to compare with")

    exported = exported_symbols(args.nm, args.library)
    names = demangled(args.cxxfilt, exported | required)
    prefixes = tuple(p + f"tilvane::{c}" for c in classes
                     for p in ("typeinfo for ", "typeinfo name for ", "vtable for ", ""))

    def allowed(symbol):
        text = names[symbol]
        return text.startswith(prefixes) and (text.startswith(("typeinfo", "vtable"))
                                              or text.split("(")[0].count("::") >= 2)

    missing = sorted(names[s] for s in required - exported)
    leaked = sorted(names[s] for s in exported - required if not allowed(s))
    library = Path(args.library).name
    for text in missing:
        print(f"missing from {library}: {text}")
    for text in leaked:
        print(f"exported by {library} but not in the interface: {text}")
    print(f"{library}: {len(exported)} symbols exported, {len(required)} required by the "
          f"interface, {len(missing)} missing, {len(leaked)} not in the interface")
    sys.exit(1 if missing or leaked else 0)


if __name__ == "__main__":
    main()
