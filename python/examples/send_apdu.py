#!/usr/bin/python3
"""Send command APDUs to a CPU card and print the responses.

    send_apdu.py --sim 00A4040007A0000000031010
    send_apdu.py --device /dev/ttyUSB0 --slot sam0 0084000008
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
    card = parser.add_mutually_exclusive_group()
    card.add_argument("--type-b", action="store_true", help="the ISO 14443 type B card")
    card.add_argument("--slot", choices=["sam0", "sam1", "sam2", "sam3", "contact"], help="a card in a slot")
    parser.add_argument("apdu", nargs="+", type=bytes.fromhex, help="command APDU as hex")
    args = parser.parse_args()

    with contextlib.ExitStack() as stack:
        if args.sim:
            args.device = stack.enter_context(vktl.sim.Simulator()).path
        reader = stack.enter_context(vktl.Reader.open(args.device) if args.device else vktl.Reader.find())
        session: vktl.iso14443.Session
        if args.type_b:
            session = reader.iso14443.activate_b()
        elif args.slot == "contact":
            session = reader.iso14443.contact()
        elif args.slot:
            session = reader.iso14443.sam(int(args.slot[3]))
        else:
            session = reader.iso14443.activate()
        with session:
            print(f"answer {session.answer.hex().upper()}")
            for apdu in args.apdu:
                r = session.transmit(apdu)
                data = r.data.hex().upper() + " " if r.data else ""
                print(f"> {apdu.hex().upper()}\n< {data}{r.sw:04X}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except vktl.ReaderError as e:
        sys.exit(f"send_apdu: {e}")
