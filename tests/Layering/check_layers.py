#!/usr/bin/env python3
"""Checks Core's layering: a file includes only headers of its own layer or
of the layers below it.

Reads every `#include "Core/..."` line of the sources and headers under the
Core folder given as the argument, and prints each arrow that points upward
(file, line, the file's layer and the included header's layer). Exits 1 when
there is one, or when a file lies outside every layer; 0 otherwise.
"""
import pathlib
import re
import sys

# The layers, lowest first: each may include itself and what comes before it.
LAYERS = [
    "Utility/Platform",
    "Utility/Object",
    "Utility/Text",
    "Utility/Values",
    "Utility/Encoding",
    "Utility/IO",
    "Utility/Log",
    "Utility/Threads",
    "IO",  # class reflection, above the whole of Utility
]
RANK = {layer: rank for rank, layer in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s*"Core/([^"]+)"')


def layer_of(relative_path):
    """The layer of a path relative to Core/, or None."""
    parts = pathlib.PurePosixPath(relative_path).parts
    for length in (2, 1):
        candidate = "/".join(parts[:length])
        if len(parts) > length and candidate in RANK:
            return candidate
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: check_layers.py <Core folder>", file=sys.stderr)
        return 2
    if RANK["IO"] <= RANK["Utility/Threads"]:
        print("the reflection layer Core/IO must rank above Utility/Threads", file=sys.stderr)
        return 1
    core = pathlib.Path(sys.argv[1])
    faults = 0
    files = sorted(p for p in core.rglob("*") if p.suffix in (".h", ".cpp"))
    for path in files:
        relative = path.relative_to(core).as_posix()
        own = layer_of(relative)
        if own is None:
            print(f"Core/{relative}: in no layer ({', '.join(LAYERS)})")
            faults += 1
            continue
        for number, text in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            match = INCLUDE.match(text)
            if not match:
                continue
            included = layer_of(match.group(1))
            if included is None:
                print(f"Core/{relative}:{number}: includes Core/{match.group(1)}, which is in no layer")
                faults += 1
            elif RANK[included] > RANK[own]:
                print(f"Core/{relative}:{number}: layer {own} includes Core/{match.group(1)} "
                      f"of the higher layer {included}")
                faults += 1
    print(f"{len(files)} files read, {faults} upward or unknown include(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
