"""The `tamberlo` command: record a robot into a SQLite file while watching a live status view,
run the simulated robot on its own, and list and show what was recorded."""

from __future__ import annotations

import sys

from tamberlo.cli.console import UserError
from tamberlo.cli.parser import build_parser, check_record_args


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(sys.stderr)
            return 2
        if args.command == "record":
            check_record_args(parser, args)
    except SystemExit as exc:  # argparse: --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    try:
        return args.func(args)
    except UserError as exc:
        print(f"tamberlo: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
