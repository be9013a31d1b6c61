#!/usr/bin/python3
"""Dump a MIFARE Classic card into a raw image (the format of `vktl mf dump`).

    mifare_dump.py --sim -o card.bin
    mifare_dump.py --device /dev/ttyUSB0 --key A:FFFFFFFFFFFF --key B:A0A1A2A3A4A5 -o card.bin

The image holds the keys that opened each sector; it is written readable by
its owner only. Blocks no key read are listed in OUTPUT.unread.
"""
import argparse
import contextlib
import sys

import vktl


def key(text: str) -> tuple[vktl.KeyType, bytes]:
    kind, _, hex_key = text.partition(":")
    if kind.upper() not in ("A", "B"):
        raise argparse.ArgumentTypeError("give keys as A:HEX or B:HEX")
    return vktl.KeyType[kind.upper()], bytes.fromhex(hex_key)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--device", help="serial device of the reader (default: find it)")
    where.add_argument("--sim", action="store_true", help="use a simulated reader")
    parser.add_argument("--key", action="append", type=key, help="key to try, A:HEX or B:HEX (repeatable)")
    parser.add_argument("-o", "--output", required=True, help="image file to write")
    args = parser.parse_args()

    with contextlib.ExitStack() as stack:
        if args.sim:
            args.device = stack.enter_context(vktl.sim.Simulator()).path
        reader = stack.enter_context(vktl.Reader.open(args.device) if args.device else vktl.Reader.find())
        dump = reader.mifare.dump(keys=args.key)
    dump.save(args.output)
    print(f"card {dump.uid.hex().upper()}: {len(dump.image)} bytes written to {args.output}")
    if not dump.complete:
        sectors = ", ".join(map(str, dump.unread_sectors)) or "none"
        print(f"{len(dump.unread_blocks)} blocks not read (sectors no key opened: {sectors}); "
              f"listed in {args.output}.unread, which a restore leaves alone", file=sys.stderr)
    return 0 if dump.complete else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except vktl.ReaderError as e:
        sys.exit(f"mifare_dump: {e}")
