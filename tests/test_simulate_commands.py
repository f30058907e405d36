"""The fault commands of `tamberlo simulate` over a real simulated robot: what each does and
the line that acknowledges it."""

import re

import pytest

from tamberlo.cli.console import Signals
from tamberlo.cli.simulate import run_command
from tamberlo.sim import SimRobot
from tamberlo.transport import AuthenticationError, Transport


@pytest.fixture
def sim():
    with SimRobot(speed=60.0) as robot:
        yield robot


@pytest.fixture
def signals():
    s = Signals(stops=(), toggles=())
    yield s
    s.close()


def signs_in(sim) -> bool:
    try:
        Transport(*sim.address, sim.serial, sim.key, timeout_s=2.0).close()
    except AuthenticationError:
        return False
    return True


def test_refuse_and_accept_sign_ins(sim, signals):
    assert run_command(sim, "refuse", signals) == "ok refuse: new sign-ins are refused"
    assert not signs_in(sim)
    assert run_command(sim, "accept", signals) == "ok accept: sign-ins are accepted"
    assert signs_in(sim)


def test_move_answers_with_the_new_address_and_status_with_the_robot_s_state(sim, signals):
    old = sim.address
    moved = re.fullmatch(r"ok move: listening on 127\.0\.0\.1:(\d+)", run_command(sim, "move", signals))
    assert moved and int(moved[1]) == sim.address[1] != old[1]
    assert re.fullmatch(rf"ok status: at 127\.0\.0\.1:{sim.address[1]}, robot time \d+ s, "
                        r"(parked|working|paused|recharging), keep-active signals 0",
                        run_command(sim, "status", signals))


@pytest.mark.parametrize("command", ["quit", "exit"])
def test_quit_stops_the_program(sim, signals, command):
    assert run_command(sim, command, signals) == "ok quit"
    assert signals.stop.is_set()


def test_unknown_commands_and_failures_are_errors(sim, signals):
    assert run_command(sim, "fly", signals) == (
        "error unknown command 'fly'; commands: refuse, accept, drop, silent, talk, move, status, quit")
    sim.stop()
    assert run_command(sim, "move", signals) == "error move: the simulated robot is not running"
    assert not signals.stop.is_set()
