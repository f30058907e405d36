"""The interpreter may exit while a session runs: daemon threads mid-wait must not abort it."""

import subprocess
import sys

import pytest

from support.common import program, program_env


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["waiting", "busy"])
@pytest.mark.parametrize("attempt", range(3))
def test_exit_without_stop_is_clean(tmp_path, mode, attempt):
    proc = subprocess.run(
        [sys.executable, program("exit_mid_session"), mode, str(tmp_path / "exit.sqlite3")],
        env=program_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "exiting with" in proc.stdout
    assert "FATAL" not in proc.stderr and "terminate called" not in proc.stderr
