"""`tamberlo serve`: the web view of a recording file on its own, read-only (a recorder may be
writing the file meanwhile), until Ctrl-C."""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import select
import socket
from collections.abc import Callable

from tamberlo import extras
from tamberlo.cli import options
from tamberlo.cli.console import Signals, logging_to_stderr
from tamberlo.files import check_whole
from tamberlo.texts import UserError
from tamberlo.web import FileSource, RobotSource, WebServer, start_server
from tamberlo.web.server import DEFAULT_HOST, DEFAULT_PORT, TOKEN_ENV


def cmd_serve(args: argparse.Namespace) -> int:
    """`tamberlo serve`: serve the web view of the file, read-only, until a stop signal or until
    the web view stops."""
    token = args.token if args.token is not None else os.environ.get(TOKEN_ENV)
    if token is not None and not token:
        raise UserError("the access token is empty")
    extras.need("web")
    check_whole(args.db)
    with logging_to_stderr(args.verbose, options.log_level(args)), contextlib.ExitStack() as stack:
        signals = Signals(toggles=())
        stack.callback(signals.close)
        source = FileSource(args.db)
        stack.callback(source.close)
        web = start_web(start_server, source, db=args.db, host=args.host, port=args.port, token=token)
        stack.callback(web.stop)
        print(f"serving {args.db} read-only at {web.url}; Ctrl-C stops", flush=True)
        for line in access_lines(web):
            print(line, flush=True)
        while not signals.stop.is_set() and web.running:
            ready, _, _ = select.select([signals.fd], [], [], 1.0)
            if ready:
                signals.drain()
        if not web.running:
            raise UserError(f"the web view stopped: {web.failure or 'for no reason it gave'}")
        print("stopping the web view", flush=True)
    return 0


def start_web(
    start_server: Callable[..., WebServer], source: RobotSource, *, db: str, host: str, port: int, token: str | None
) -> WebServer:
    """A started web view; the reasons it cannot start as sentences for the user."""
    try:
        return start_server(source, db=db, host=host, port=port, token=token)
    except socket.gaierror as exc:
        raise UserError(f"cannot listen on {host}: {exc.strerror or exc}") from None
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            raise UserError(
                f"port {port} on {host} is in use; choose another with --port (0 takes a free one)"
            ) from None
        raise UserError(f"cannot listen on {host}: {exc.strerror or exc}") from None
    except RuntimeError as exc:
        raise UserError(str(exc)) from None


def access_lines(web: WebServer) -> list[str]:
    """What the user is told about access: the token made for this run, shown this once."""
    if web.generated_token is not None:
        return [
            f"access token (shown only now): {web.generated_token}",
            f"open {web.url}?token={web.generated_token} (with this machine's address in place "
            f"of {web.host} where it listens on every address); the browser then remembers it",
        ]
    if web.token is not None:
        return [f"access token: as given in --token or ${TOKEN_ENV} (not shown); open {web.url}?token=..."]
    return []


def add_parser(sub: options.Subparsers) -> None:
    """The `serve` command's parser."""
    srv = sub.add_parser(
        "serve",
        help="serve a web view of a recording file, for a phone or a laptop",
        description="Serve a web view of a recording file: the robots' latest state, the sessions and "
        "each session's chart. The file is only read, also while a recorder writes it. The view listens "
        "on loopback by default; on any other address every request needs the access token (--token, "
        f"${TOKEN_ENV}, or one made and printed at the start). Ctrl-C stops.",
    )
    srv.add_argument(
        "--db", type=options.path, default=options.DEFAULT_DB, help=f"the SQLite file (default ./{options.DEFAULT_DB})"
    )
    srv.add_argument(
        "--host",
        default=DEFAULT_HOST,
        help=f"the address to listen on (default {DEFAULT_HOST}; 0.0.0.0 for every address)",
    )
    srv.add_argument(
        "--port",
        type=options.port,
        default=DEFAULT_PORT,
        help=f"the port to listen on (default {DEFAULT_PORT}; 0 for a free one)",
    )
    srv.add_argument(
        "--token",
        help=f"the access token every request must carry; prefer ${TOKEN_ENV}, "
        "which other users cannot see in the process list",
    )
    options.add_logging(srv, "the server")
    srv.set_defaults(func=cmd_serve)
