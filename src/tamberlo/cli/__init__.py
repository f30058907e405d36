"""The `tamberlo` command: record a robot into a SQLite file while watching a live status view,
run the simulated robot on its own, and list and show what was recorded."""

from __future__ import annotations

import argparse
import os
import sys

from tamberlo.cli.config import ConfigError
from tamberlo.cli.parser import build_parser
from tamberlo.extras import MissingExtra
from tamberlo.texts import UserError


def main(argv: list[str] | None = None) -> int:
    """Run the `tamberlo` command with `argv` (the process's arguments when None); the exit
    code: 0 on success, 1 when the command failed, 2 for a usage error or settings that cannot
    be used, 130 when interrupted."""
    parser = build_parser()
    try:
        args, extra = parser.parse_known_args(argv)
        if extra:
            # Said by the command's own parser, so that its usage line is the one shown.
            sub = _command_parser(parser, args.command)
            (sub or parser).error(f"unrecognized arguments: {' '.join(extra)}")
        if args.command is None:
            parser.print_help(sys.stderr)
            return 2
        check = getattr(args, "check", None)
        if check is not None:
            check(args)
    except SystemExit as exc:  # argparse: --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    except UserError as exc:  # a command's settings that cannot be used (a config file's)
        print(f"tamberlo: {exc}", file=sys.stderr)
        return 2
    try:
        code: int = args.func(args)
        return code
    except UserError as exc:  # exit 2 for a config file read only by the command (--robot NAME), or a missing extra
        print(f"tamberlo: {exc}", file=sys.stderr)
        return 2 if isinstance(exc, (ConfigError, MissingExtra)) else 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of the output has gone (`tamberlo show last | head -1`): what it wanted was
        # written. Standard output is pointed at nothing so that closing it cannot fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 0


def _command_parser(parser: argparse.ArgumentParser, command: str | None) -> argparse.ArgumentParser | None:
    if command is None:
        return None
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return action.choices.get(command)
    return None
