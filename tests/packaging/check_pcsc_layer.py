#!/usr/bin/python3
"""The PC/SC driver stands on the public header only: its sources include
nothing of the library's inside, and its compiled objects call no function of
the library's own namespaces (a declaration written by hand would get past
the first check, not past the second).

    check_pcsc_layer.py SOURCE_DIR OBJECT...
"""
import pathlib
import re
import subprocess
import sys

# Header-only tables of the reader's command codes, which the driver names
# the codes it sends through vktl_command by.
COMMAND_CODES = {"link/commands.h", "iso14443/commands.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def include_failures(source_dir):
    failures = []
    files = sorted(pathlib.Path(source_dir, "pcsc").glob("*.[ch]*"))
    for path in files:
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if name == "vktl32.h" or name.startswith(("pcsc/", "protocol/")) or name in COMMAND_CODES:
                continue
            failures.append(f"pcsc/{path.name} includes {name}: the driver uses the public header vktl32.h")
    if not files:
        failures.append(f"no sources under {source_dir}/pcsc")
    return failures


def symbol_failures(objects):
    failures = []
    for obj in objects:
        out = subprocess.run(["nm", "-C", "--undefined-only", obj], capture_output=True, text=True)
        if out.returncode != 0:
            failures.append(f"nm {obj}: {out.stderr.strip()}")
            continue
        for line in out.stdout.splitlines():
            symbol = line.split(None, 1)[-1].strip()
            if symbol.startswith("vktl::") and not symbol.startswith("vktl::pcsc::"):
                failures.append(f"{pathlib.Path(obj).name} calls the library's inside: {symbol}")
    if not objects:
        failures.append("no object files given")
    return failures


def main(source_dir, *objects):
    failures = include_failures(source_dir) + symbol_failures(objects)
    for f in failures:
        print("FAIL", f)
    print(f"check_pcsc_layer: the includes of pcsc/ and {len(objects)} objects checked")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
