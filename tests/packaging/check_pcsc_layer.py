#!/usr/bin/python3
"""The PC/SC driver stands on the public header only: its compiled objects
call no function of the library's own namespaces. (What its sources include
is held by check_layers.py; a declaration written by hand would get past
that, not past this.)

    check_pcsc_layer.py SOURCE_DIR OBJECT...
"""
import pathlib
import subprocess
import sys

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
    failures = symbol_failures(objects)
    for f in failures:
        print("FAIL", f)
    print(f"check_pcsc_layer: {len(objects)} objects of {source_dir}/pcsc checked")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
