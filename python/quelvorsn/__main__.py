"""A quick check from the shell: ``python3 -m quelvorsn list`` and ``info LOCATOR``."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import Error, list_devices, open, version


def _list(args: argparse.Namespace) -> int:
    options = list(args.options or [])
    if args.no_network:
        options.append("no-network-devices")
    for info in list_devices(options or None):
        fields = [info.locator] + [f for f in (info.interface, info.description) if f]
        print("\t".join(fields))
    return 0


def _info(args: argparse.Namespace) -> int:
    with open(args.locator, args.options or None) as dev:
        protocol = dev.get("PROTOCOL_VERSION")
        if isinstance(protocol, list):
            protocol = ".".join(str(v) for v in reversed(protocol))
        sources = dev.sources
        print(f"library   {version()}")
        print(f"locator   {dev.locator}")
        print(f"protocol  {protocol}")
        print(f"channels  {len(dev.channels)} ({len(sources)} data sources)")
        print()
        rows = [("ch", "src", "name", "identity", "type", "delivery", "dec.exp", "scale", "encoding")]
        for s in sources:
            rows.append((str(s.channel), str(s.index), s.name or "", ",".join(str(i) for i in s.identity),
                         s.data_type.name.lower(), s.delivery_type.name.lower(), str(s.decimal_exponent),
                         f"{s.scale:g}", str(s.encoding)))
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        for r in rows:
            print("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip())
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quelvorsn", description="List and describe Quelvor devices.")
    parser.add_argument("--options", action="append", metavar="TEXT",
                        help="a line of option text for opening or listing (repeatable)")
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("list", help="list the devices that can be opened")
    listing.add_argument("--no-network", action="store_true", help="probe no network")
    info = commands.add_parser("info", help="show a device's channels and data sources")
    info.add_argument("locator")
    args = parser.parse_args(argv)
    try:
        return _list(args) if args.command == "list" else _info(args)
    except Error as exc:
        print(f"quelvorsn: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
