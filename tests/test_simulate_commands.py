"""The fault commands of `tamberlo simulate` over a real simulated robot: what each does and
the line that acknowledges it."""

import re

import pytest

from tamberlo.cli.console import Signals
from tamberlo.cli.simulate import run_command
from tamberlo.transport import AuthenticationError, Transport

pytestmark = pytest.mark.robot(speed=60.0)


@pytest.fixture
def signals():
    s = Signals(stops=(), toggles=())
    yield s
    s.close()


def signs_in(robot) -> bool:
    try:
        Transport(*robot.address, robot.serial, robot.key, timeout_s=2.0).close()
    except AuthenticationError:
        return False
    return True


def test_refuse_and_accept_sign_ins(robot, signals):
    assert run_command(robot, "refuse", signals) == "ok refuse: new sign-ins are refused"
    assert not signs_in(robot)
    assert run_command(robot, "accept", signals) == "ok accept: sign-ins are accepted"
    assert signs_in(robot)


def test_move_answers_with_the_new_address_and_status_with_the_robot_s_state(robot, signals):
    old = robot.address
    moved = re.fullmatch(r"ok move: listening on 127\.0\.0\.1:(\d+)", run_command(robot, "move", signals))
    assert moved and int(moved[1]) == robot.address[1] != old[1]
    assert re.fullmatch(
        rf"ok status: at 127\.0\.0\.1:{robot.address[1]}, robot time \d+ s, "
        r"(parked|working|paused|recharging), keep-active signals 0",
        run_command(robot, "status", signals),
    )


@pytest.mark.parametrize("command", ["quit", "exit"])
def test_quit_stops_the_program(robot, signals, command):
    assert run_command(robot, command, signals) == "ok quit"
    assert signals.stop.is_set()


def test_unknown_commands_and_failures_are_errors(robot, signals):
    assert run_command(robot, "fly", signals) == (
        "error unknown command 'fly'; commands: refuse, accept, drop, silent, talk, move, status, quit"
    )
    robot.stop()
    assert run_command(robot, "move", signals) == "error move: the simulated robot is not running"
    assert not signals.stop.is_set()
