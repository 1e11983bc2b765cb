#!/usr/bin/env python3
"""Fails when an #include crosses the layers the wrong way.

Who may include whom (the architecture's rules):
  message_schema/                          nothing of ours
  zadazi/                                  zadazi/, message_schema/
  client/                                  client/, zadazi/, message_schema/
  storages/                                its own folder, client/ (its contracts), zadazi/, message_schema/
                                           (it stores schema-encoded records that zadazi already exposes)
  transports/, http_clients/               their own folder, client/ (its contracts), zadazi/
  platform/                                platform/
  framework/                               framework/, platform/
  src/                                     everything
platform/log and platform/utf8 may be included by every layer. Tests next to a library (under tests/ or fuzz/) may also use
the test helpers of tests/support; tests/ and bench/ themselves sit above everything and are not checked.

An include is ours when its path names a header under one of the tree's include/ folders (or the generated
schema headers); anything else (system, third-party) is ignored.

Inside a layer, a library includes only another library's public headers: an include that resolves into the
internal/ folder of a different library (by a relative path, or an "internal/..." path the including library
does not hold itself) is refused. A library is the folder above its src/, include/, internal/, tests/ and testing/.
"""

import os
import re
import sys

SKIPPED_TOP = {"tests", "bench", "third_party", "scripts", "cmake", ".git", ".ci"}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')

ALLOWED = {
    "message_schema": {"message_schema"},
    "zadazi": {"zadazi", "message_schema"},
    "client": {"client", "zadazi", "message_schema"},
    "storages": {"storages", "client", "zadazi", "message_schema"},
    "transports": {"transports", "client", "zadazi"},
    "http_clients": {"http_clients", "client", "zadazi"},
    "platform": {"platform"},
    "framework": {"framework", "platform"},
}
EVERYONE = {"platform_log", "platform_utf8"}
TEST_HELPERS = "tests_support"


def layer_of(rel):
    parts = rel.split("/")
    if parts[:2] == ["platform", "log"]:
        return "platform_log"
    if parts[:2] == ["platform", "utf8"]:
        return "platform_utf8"
    if parts[:2] == ["tests", "support"]:
        return TEST_HELPERS
    return parts[0]


def walk(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        top = rel_dir.split(os.sep)[0]
        if top.startswith("build") or top in {".git", ".cache"} or rel_dir.startswith("third_party"):
            dirnames[:] = []
            continue
        for name in filenames:
            yield os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")


def header_owners(root, files):
    """Maps each public header path (as written in an #include) to the layer that owns it."""
    owners = {}
    for rel in files:
        if not rel.endswith((".h", ".hpp")) or "/include/" not in rel:
            continue
        library, _, header = rel.partition("/include/")
        owners[header] = layer_of(library)
    # The schema headers are generated into the build tree: message_schema/<name>.schema.h.
    owners_prefixes = {"message_schema/": "message_schema"}
    return owners, owners_prefixes


# testing/ holds a library's own test helpers, which may reach its private headers as its tests do.
LIBRARY_PARTS = {"src", "include", "internal", "tests", "testing", "fuzz"}


def library_of(rel):
    """The library folder a file belongs to: the path above its first src/include/internal/tests/testing/fuzz part."""
    parts = rel.split("/")
    for i, part in enumerate(parts[:-1]):
        if part in LIBRARY_PARTS:
            return "/".join(parts[:i])
    return "/".join(parts[:-1])


def internal_owner(rel, path, root, internals):
    """The library whose internal/ header the include names, when it is not the including file's own."""
    own = library_of(rel)
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), path)).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, beside)):
        target = beside
    elif path.startswith("internal/"):
        if os.path.isfile(os.path.join(root, own, path)):
            return None
        holders = internals.get(path, [])
        return holders[0] if holders else None
    else:
        return None
    if "/internal/" not in "/" + target:
        return None
    owner = library_of(target)
    return owner if owner != own else None


def internal_headers(files):
    """Maps "internal/<name>" to the libraries that hold such a private header."""
    internals = {}
    for rel in files:
        if "/internal/" in rel and rel.endswith((".h", ".hpp")):
            library, _, name = rel.partition("/internal/")
            internals.setdefault("internal/" + name, []).append(library)
    return internals


def owner_of(path, owners, prefixes):
    if path in owners:
        return owners[path]
    if path.endswith(".schema.h"):
        for prefix, layer in prefixes.items():
            if path.startswith(prefix):
                return layer
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files = sorted(walk(root))
    owners, prefixes = header_owners(root, files)
    internals = internal_headers(files)
    faults = []
    checked = 0
    for rel in files:
        if not rel.endswith(SOURCE_SUFFIXES):
            continue
        top = rel.split("/")[0]
        if top in SKIPPED_TOP or top == "src":
            continue
        layer = layer_of(rel)
        allowed = ALLOWED.get(layer, {layer}) | EVERYONE | {layer}
        if "/tests/" in rel or "/fuzz/" in rel:
            allowed = allowed | {TEST_HELPERS}
        checked += 1
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = owner_of(m.group(1), owners, prefixes)
                if target is not None and target not in allowed:
                    faults.append(f"{rel}:{number}: {layer} may not include {m.group(1)} ({target})")
                private = internal_owner(rel, m.group(1), root, internals)
                if private is not None:
                    faults.append(f"{rel}:{number}: {m.group(1)} is a private header of {private}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_includes: {len(faults)} include(s) break the layering", file=sys.stderr)
        return 1
    print(f"check_includes: {checked} files checked, layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
