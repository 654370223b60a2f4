#!/usr/bin/env python3
"""Checks that every include between the core's folders follows an allowed arrow.

The core is layered: a folder may include its own headers and those of the
folders its row below names, nothing else (a subsystem never includes store/,
hnsw/ knows no records, distance/ nothing but common/). An include outside the
table fails the check with the file, the line and the arrow it would add.
Usage: tools/check_includes.py [REPOSITORY_ROOT]
"""
import pathlib
import re
import sys

ALLOWED = {
    "common": set(),
    "distance": {"common"},
    "hnsw": {"distance", "common"},
    "metadata": {"common"},
    "graph": {"common"},
    "sparse": {"common"},
    "storage": {"distance", "common"},
    "segments": {"hnsw", "distance", "common"},
    "multivec": {"storage", "distance", "common"},
    "text": {"common"},
    "store": {"segments", "storage", "metadata", "graph", "multivec", "sparse", "text", "hnsw",
              "distance", "common"},
    # The binding: python/src.
    "python": {"store", "metadata", "graph", "multivec", "sparse", "text", "distance", "common"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"vellox/([a-z_]+)/')
SUFFIXES = {".h", ".cc", ".inc"}


def sources(root):
    for path in sorted((root / "src" / "vellox").rglob("*")):
        if path.suffix in SUFFIXES:
            yield path.relative_to(root / "src" / "vellox").parts[0], path
    for path in sorted((root / "python" / "src").rglob("*")):
        if path.suffix in SUFFIXES:
            yield "python", path


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for folder, path in sources(root):
        if folder not in ALLOWED:
            faults.append(f"{path.relative_to(root)}: folder '{folder}' has no row in the table")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target != folder and target not in ALLOWED[folder]:
                faults.append(f"{path.relative_to(root)}:{number}: {folder} -> {target} "
                              "is not an allowed include direction")
    for fault in faults:
        print(fault)
    if faults:
        print("tools/check_includes.py: the allowed arrows are its table ALLOWED")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
