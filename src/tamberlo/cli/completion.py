"""`tamberlo completion`: the script that completes the command's words in bash or zsh, made
from the parser itself, so that it knows every command, flag and choice as they stand."""

from __future__ import annotations

import argparse

from tamberlo.cli import options

SHELLS = ("bash", "zsh")


def cmd_completion(args: argparse.Namespace) -> int:
    """`tamberlo completion`: print the completion script of the whole parser (given as
    `root_parser`) for the chosen shell."""
    import shtab  # loaded for this command only: every other command starts without it

    parser: argparse.ArgumentParser = args.root_parser
    _files_for_paths(parser, shtab.FILE)
    print(shtab.complete(parser, shell=args.shell), end="")
    return 0


def _files_for_paths(parser: argparse.ArgumentParser, files: object) -> None:
    """Let every option that takes a path complete file names (`files`, shtab's mark for them)."""
    for action in parser._actions:
        if action.type is options.path:
            setattr(action, "complete", files)  # noqa: B010  (what shtab reads; argparse does not declare it)
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                _files_for_paths(sub, files)


def add_parser(sub: options.Subparsers, root: argparse.ArgumentParser) -> None:
    """The `completion` command's parser."""
    comp = sub.add_parser(
        "completion",
        help="print the script that completes tamberlo's commands and flags in bash or zsh",
        description="Print a completion script for SHELL. Load it in the current shell with "
        "`source <(tamberlo completion bash)` (zsh: `tamberlo completion zsh > ~/.zfunc/_tamberlo`, "
        "with ~/.zfunc on fpath), or install it where your shell reads completions from.",
    )
    comp.add_argument("shell", choices=SHELLS, help="the shell")
    comp.set_defaults(func=cmd_completion, root_parser=root)
