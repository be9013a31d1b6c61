#!/usr/bin/env python3
"""Writes a starting corpus for fuzz_replies: for every export, a run whose
reader answers each exchange with a well-formed reply of 16 data bytes, and
one whose replies are longer (the fuzzer finds the short ones by itself)."""
import os
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "corpus-replies"
os.makedirs(out, exist_ok=True)
args = bytes([4, 1, 2, 0, 0, 0, 0, 1])
for index in range(256):
    for name, length in (("16", 16), ("40", 40)):
        data = bytes(range(1, length + 1))
        script = b"".join(bytes([0, length]) + data for _ in range(8))
        with open(os.path.join(out, f"seed-{index:03d}-{name}"), "wb") as f:
            f.write(bytes([index, 0]) + args + script)
