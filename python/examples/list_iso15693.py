#!/usr/bin/python3
"""List the ISO 15693 tags in the field, with their system information.

    list_iso15693.py --sim
    list_iso15693.py --device /dev/ttyUSB0 --afi 0x07
"""
import argparse
import contextlib
import sys

import vktl


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--device", help="serial device of the reader (default: find it)")
    where.add_argument("--sim", action="store_true", help="use a simulated reader")
    parser.add_argument("--afi", type=lambda s: int(s, 0), help="only tags of this application family")
    args = parser.parse_args()

    with contextlib.ExitStack() as stack:
        if args.sim:
            args.device = stack.enter_context(vktl.sim.Simulator()).path
        reader = stack.enter_context(vktl.Reader.open(args.device) if args.device else vktl.Reader.find())
        tags = reader.iso15693.inventory(afi=args.afi)
        for tag in tags:
            info = reader.iso15693.system_info(uid=tag.uid)
            afi = "--" if info.afi is None else f"{info.afi:02X}"
            print(f"{tag.uid.hex().upper()}  DSFID {tag.dsfid:02X}  AFI {afi}  {info.block_count or '?'} blocks")
        if not tags:
            print("no tags")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except vktl.ReaderError as e:
        sys.exit(f"list_iso15693: {e}")
