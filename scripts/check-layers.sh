#!/usr/bin/env bash
# Checks that includes run down the layers (README, "Layers"). Every
# #include "..." in yurn/src, dunnel/src and src is resolved as the compiler
# would (the including file's folder, then the source roots) and fails when a
# file includes a header of a higher layer or of a tier it must not reach.
#
#   scripts/check-layers.sh          the offending includes, file:line; status 1 if any
#   scripts/check-layers.sh --map    also the layer of every folder scanned
set -euo pipefail
cd "$(dirname "$0")/.."

exec python3 - "$@" <<'PYTHON'
import os
import re
import sys

FOUNDATION = {"exceptions", "util", "system", "thread", "event", "io", "net", "ssl", "xml",
              "json", "log", "runtime"}
CORE = {"http", "filter", "kernel"}
UPPER = {"authenticate", "servlets", "serverpages"}
ROOTS = ["yurn/src", "dunnel/src", "src"]
# Rank and name of each layer, lowest first. A file may include headers of its
# own rank or below.
LAYERS = ["foundation", "database", "container core", "container services", "container front",
          "programs"]


def layer(path):
    """The rank of the layer a file under one of ROOTS belongs to."""
    root = next(r for r in ROOTS if path.startswith(r + "/"))
    if root == "dunnel/src":
        return 1
    if root == "src":
        return 5
    parts = path[len(root) + 1:].split("/")
    if len(parts) == 1:
        return 4  # the front's files at the root
    folder = parts[0]
    if folder in FOUNDATION:
        return 0
    if folder in CORE:
        return 2
    if folder in UPPER:
        return 3
    # server/ and any folder not named above sit with the front: nothing below
    # may reach them until the table places them lower.
    return 4


def resolve(including, name):
    """The tree path an include names, or None (a system or generated header)."""
    here = os.path.dirname(including)
    own_root = next(r for r in ROOTS if including.startswith(r + "/"))
    for base in [here, own_root] + ROOTS:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate) and any(candidate.startswith(r + "/") for r in ROOTS):
            return candidate
    return None


def label(path):
    root = next(r for r in ROOTS if path.startswith(r + "/"))
    parts = path[len(root) + 1:].split("/")
    folder = root if len(parts) == 1 else f"{root}/{parts[0]}"
    return f"{LAYERS[layer(path)]} ({folder})"


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
sources = []
for root in ROOTS:
    for directory, _, files in os.walk(root):
        sources += [os.path.join(directory, f) for f in files if f.endswith((".hpp", ".cpp", ".h"))]
sources.sort()

if "--map" in sys.argv[1:]:
    for folder in sorted({label(s) for s in sources}):
        print(folder)
    print()

offences = 0
for source in sources:
    with open(source, encoding="utf-8", errors="replace") as stream:
        for number, line in enumerate(stream, 1):
            match = include.match(line)
            if not match:
                continue
            target = resolve(source, match.group(1))
            if target is None or layer(target) <= layer(source):
                continue
            offences += 1
            print(f'{source}:{number}: #include "{match.group(1)}": '
                  f"{label(source)} must not include {label(target)}")

if offences:
    print(f"{offences} include(s) run up the layers", file=sys.stderr)
    sys.exit(1)
PYTHON
