"""`tamberlo simulate`: the simulated robot on a loopback port on its own, running its job cycle or
replaying a recorded session, with faults injected by commands typed on standard input, one a
line, each acknowledged with a line."""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import select
import shlex
import sys
import threading
from collections.abc import Callable

from tamberlo import reads
from tamberlo.cli import options
from tamberlo.cli.console import KEY_ENV, Signals, logging_to_stderr
from tamberlo.facts import address_text
from tamberlo.files import open_store
from tamberlo.replay import NothingToReplay, Replay
from tamberlo.sim import SimRobot, start_sim
from tamberlo.texts import UserError, printable, span, when
from tamberlo.wire import WEAK_KEY_BYTES, weak_key


def cmd_simulate(args: argparse.Namespace) -> int:
    """`tamberlo simulate`: run the simulated robot (or replay a recorded session as one) until
    a stop signal."""
    key = args.key if args.key is not None else os.environ.get(KEY_ENV)
    if key is not None and not key:
        raise UserError("the sign-in key is empty")
    if key and weak_key(key):
        print(
            f"tamberlo: warning: the sign-in key is shorter than {WEAK_KEY_BYTES} bytes, easy to guess; "
            "leave --key out for a random one of 128 bits",
            file=sys.stderr,
        )
    with logging_to_stderr(args.verbose, options.log_level(args)), contextlib.ExitStack() as stack:
        signals = Signals(toggles=())
        stack.callback(signals.close)
        say = Say()
        replay = open_replay(args, say, stack) if args.replay is not None else None
        sim = start_sim(
            serial=args.serial,
            key=key,
            port=args.port,
            speed=args.speed,
            host=args.host,
            discovery_port=args.discovery_port,
            source=replay,
        )
        stack.callback(sim.stop)
        host, port = sim.address
        assert sim.discovery_address is not None  # started with a discovery port
        dhost, dport = sim.discovery_address
        if replay is None:
            say(f"simulated robot {sim.serial} at {address_text(host, port)}, {args.speed:g}x real time")
            record_speed = args.speed
        else:
            session = replay.session
            say(
                f"simulated robot {sim.serial} at {address_text(host, port)}, replaying session "
                f"{session['id']} of {printable(args.replay)} (recorded {when(session['started_at'])}, "
                f"{span(replay.length_s)}), at {args.speed:g}x the pace it was recorded at"
                + (", over and over" if args.loop else "")
            )
            say("the replay starts when the first link signs in")
            record_speed = record_speed_for(session["note"], args.speed)
        say(f"address: {address_text(host, port)}")
        say(f"serial: {printable(sim.serial)}")
        say(f"key: {sim.key!s}" if key is None else f"key: as given in --key or ${KEY_ENV} (not shown)")
        say(f"discovery: {address_text(dhost, dport)}")
        say(
            f"record it with: tamberlo record --host {host} --port {port} --serial {printable(shlex.quote(sim.serial))} "
            f"--discovery-port {dport}"
            + (f" --speed {record_speed:g}" if record_speed != 1 else "")
            + f" (with the key in ${KEY_ENV})"
        )
        say(f"commands, one a line: {', '.join(COMMANDS)}; Ctrl-C stops")
        reader = threading.Thread(target=_read_commands, args=(sim, say, signals), name="sim-commands", daemon=True)
        reader.start()
        while not signals.stop.is_set():
            select.select([signals.fd], [], [], None)
            signals.drain()
        say("simulated robot stopped")
    return 0


def open_replay(args: argparse.Namespace, say: Say, stack: contextlib.ExitStack) -> Replay:
    """The replay of the session the options name, its file open read-only until `stack` ends."""
    store = open_store(args.replay, create=False)
    stack.callback(store.close)
    session = reads.pick_session(store.sessions(), args.session, args.replay)

    def ended(replay: Replay) -> None:
        why = f"session {replay.session_id} has played to its end" if replay.error is None else printable(replay.error)
        say(
            f"replay ended: {why}; the robot answers with its last recorded answers and streams "
            "nothing more" + (" (--loop plays it again)" if replay.error is None else "") + "; Ctrl-C stops"
        )

    try:
        return Replay(store, session, loop=args.loop, on_end=ended)
    except NothingToReplay as exc:
        raise UserError(f"cannot replay {args.replay}: {exc}") from None


# The note `tamberlo record` keeps with a session recorded faster than real time: "..., 30x real
# time" for the built-in robot, "recorded at 30x real time" for another one (a replay).
_RECORDED_SPEED = re.compile(r"(?:^|, | at )(\d+(?:\.\d+)?)x real time$")


def record_speed_for(note: object, speed: float) -> float:
    """The --speed that gives a recording of a replay at `speed` the schedule of the original,
    whose note says how many times faster than real time it ran (real time when it does not say);
    at most the fastest a recording takes."""
    match = _RECORDED_SPEED.search(note) if isinstance(note, str) else None
    recorded = float(match[1]) if match and 0 < float(match[1]) <= options.MAX_SPEED else 1.0
    return min(speed * recorded, options.MAX_SPEED)


class Say:
    """Prints whole lines at once from any thread; a closed output is ignored."""

    def __init__(self) -> None:
        self._lock = threading.Lock()

    def __call__(self, text: str) -> None:
        with self._lock, contextlib.suppress(BrokenPipeError, OSError, ValueError):
            print(text, flush=True)


# -- the commands ---------------------------------------------------------------------------


def _move(sim: SimRobot, signals: Signals) -> str:
    port = sim.move_port()
    return address_text(sim.address[0], port)


def _status(sim: SimRobot, signals: Signals) -> str:
    return f"at {address_text(*sim.address)}, {printable(sim.describe())}, keep-active signals {sim.keep_active_count}"


# name: (what it does, given the robot and the signals; its acknowledgement, in which "{}" is
# what the action returned)
COMMANDS: dict[str, tuple[Callable[[SimRobot, Signals], object], str]] = {
    "refuse": (lambda sim, signals: sim.refuse_sign_in(True), "ok refuse: new sign-ins are refused"),
    "accept": (lambda sim, signals: sim.refuse_sign_in(False), "ok accept: sign-ins are accepted"),
    "drop": (lambda sim, signals: sim.drop_links(), "ok drop: every link was dropped"),
    "silent": (lambda sim, signals: sim.go_silent(True), "ok silent: the robot sends and answers nothing"),
    "talk": (lambda sim, signals: sim.go_silent(False), "ok talk: the robot talks again"),
    "move": (_move, "ok move: listening on {}"),
    "status": (_status, "ok status: {}"),
    "quit": (lambda sim, signals: signals.request_stop(), "ok quit"),
}
ALIASES = {"exit": "quit"}


def run_command(sim: SimRobot, command: str, signals: Signals) -> str:
    """Carry out one command line; its acknowledgement, or the error, as one line."""
    entry = COMMANDS.get(ALIASES.get(command, command))
    if entry is None:
        return f"error unknown command {command!r}; commands: {', '.join(COMMANDS)}"
    act, acknowledgement = entry
    try:
        result = act(sim, signals)
    except (OSError, RuntimeError) as exc:
        return f"error {command}: {exc}"
    return acknowledgement.format(result)


def _read_commands(sim: SimRobot, say: Say, signals: Signals) -> None:
    # Raw reads of the descriptor: a buffered reader blocked in a daemon thread can hold
    # its lock while the interpreter shuts down.
    fd = sys.stdin.fileno() if sys.stdin is not None else -1
    pending = b""
    while fd >= 0:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return  # end of input: the robot runs on until it is stopped
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            command = raw.decode(errors="replace").strip().lower()
            if command:
                say(run_command(sim, command, signals))


def add_parser(sub: options.Subparsers) -> None:
    """The `simulate` command's parser."""
    sim = sub.add_parser(
        "simulate",
        help="run the simulated robot alone, to record it from another process",
        description="Run the simulated robot on a loopback port and print its address, serial and "
        "sign-in key. It runs a job cycle of its own, or with --replay plays a recorded session back: "
        "it streams the session's messages at their recorded times and answers requests with the "
        "newest recorded answer. Faults are injected by typing commands on standard input, one a "
        "line: " + ", ".join(COMMANDS) + ". Each is acknowledged with a line. Ctrl-C stops.",
    )
    sim.add_argument("--host", default="127.0.0.1", help="the loopback address to listen on (default 127.0.0.1)")
    sim.add_argument("--port", type=options.port, default=0, help="the port to listen on (default: a free one)")
    sim.add_argument(
        "--discovery-port",
        type=options.port,
        default=0,
        help="the UDP port of the discovery responder (default: a free one)",
    )
    sim.add_argument(
        "--serial", help="the robot's serial number (default: a new one; a replay signs in with the recorded one)"
    )
    sim.add_argument("--key", help=f"the sign-in key (default: a new one; or ${KEY_ENV})")
    sim.add_argument(
        "--speed",
        type=options.speed,
        default=1.0,
        help="run N times faster than real time; a replay, N times faster than it was recorded (default 1)",
    )
    sim.add_argument("--replay", type=options.path, metavar="FILE", help="play back a session recorded in this file")
    sim.add_argument(
        "--session", default=None, metavar="SESSION", help="the session to replay: its id, or 'last' (the default)"
    )
    sim.add_argument("--loop", action="store_true", help="start the replay again at its end")
    options.add_logging(sim, "the robot")
    sim.set_defaults(func=cmd_simulate, check=lambda args: check_simulate_args(sim, args))


def check_simulate_args(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuse (as a usage error) the options of a replay without --replay, and a serial with it."""
    if args.replay is None:
        given = [name for name, value in (("--session", args.session), ("--loop", args.loop)) if value]
        if given:
            parser.error(f"{' and '.join(given)} belong{'s' if len(given) == 1 else ''} with --replay")
    else:
        if args.serial is not None:
            parser.error("a replay signs in with the recorded serial; leave --serial out")
        args.session = args.session or "last"
