"""The command line's parser: every command's own parser, each made in the module of its
command."""

from __future__ import annotations

import argparse

from tamberlo.cli import browse, completion, export, maintenance, record, serve, simulate
from tamberlo.facts import version


class _Version(argparse.Action):
    """`--version`, the version looked up only when asked for."""

    def __init__(self, option_strings: list[str], dest: str, help: str | None = None) -> None:
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        print(f"tamberlo {version()}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    """The parser of the whole command line, with every command's parser."""
    parser = argparse.ArgumentParser(
        prog="tamberlo",
        description="Record a networked household robot into a SQLite file, and look at the recordings.",
    )
    parser.add_argument("--version", action=_Version, help="show the version and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    record.add_parser(sub)
    simulate.add_parser(sub)
    browse.add_parsers(sub)
    maintenance.add_parsers(sub)
    export.add_parser(sub)
    serve.add_parser(sub)
    completion.add_parser(sub, parser)
    return parser
