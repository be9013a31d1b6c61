#!/usr/bin/python3
"""Holds the tree to its layers: each folder includes only from the folders
below it (HACKING.md draws them), and the folders include each other in no
cycle. An include that breaks a rule is printed with the rule; the fix is to
move the knowledge down (protocol/ for what the protocol says, link/ for the
exchange), not to widen the table.

    check_layers.py SOURCE_DIR
"""
from __future__ import annotations

import pathlib
import re
import sys

FAMILIES = ("mifare", "reader", "crypto", "iso14443", "tags", "iso15693", "terminal")
PUBLIC = "include"  # "vktl32.h"

# The folders each folder may include from, besides itself.
MAY_INCLUDE: dict[str, set[str]] = {
    "protocol": set(),
    "link": {"protocol", PUBLIC},
    **{family: {"link", "protocol", PUBLIC, *FAMILIES} for family in FAMILIES},
    "sim": {"link", "protocol", PUBLIC},
    "pcsc": {"protocol", PUBLIC},
    "tools/vktl": {"protocol", PUBLIC},
    "tools/vktl-sim": {"sim", "link", "protocol", PUBLIC},
}

# Files allowed more than their folder, with the reason.
EXCEPTIONS: dict[str, tuple[set[str], str]] = {
    "tools/vktl/simulated.cpp": ({"sim"}, "vktl sim runs the simulated reader in the tool's own process"),
    "tools/vktl/open_device_win32.cpp": ({"link"}, "vktl.exe links the library in and opens paths itself"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path: str) -> str | None:
    parts = path.split("/")
    if parts[0] == "tools" and len(parts) > 2:
        return "/".join(parts[:2])
    if len(parts) == 1:
        return PUBLIC if path == "vktl32.h" else None
    return parts[0]


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    faults: list[str] = []
    edges: dict[str, set[str]] = {}
    for folder in MAY_INCLUDE:
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in (".h", ".cpp", ".c"):
                continue
            rel = source.relative_to(root).as_posix()
            allowed, _ = EXCEPTIONS.get(rel, (set(), ""))
            for target in INCLUDE.findall(source.read_text(errors="replace")):
                to = folder_of(target)
                if to is None or to == folder:
                    continue
                edges.setdefault(folder, set()).add(to)
                if to not in MAY_INCLUDE[folder] and to not in allowed:
                    below = ", ".join(sorted(MAY_INCLUDE[folder])) or "nothing outside itself"
                    faults.append(f"{rel}: includes \"{target}\"; {folder}/ may include {below}")
    # No cycle among the folders (families may use each other, one way).
    state: dict[str, int] = {}

    def visit(node: str, trail: list[str]) -> None:
        state[node] = 1
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                faults.append("folders include each other in a cycle: " + " -> ".join(trail + [node, nxt]))
            elif nxt not in state:
                visit(nxt, trail + [node])
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node, [])
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
