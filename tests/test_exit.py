"""The interpreter may exit while a session runs: daemon threads mid-wait must not abort it."""

import subprocess
import sys
import textwrap

import pytest

from support.common import command_env

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    from tamberlo import service
    from tamberlo.sim import SimRobot
    from tamberlo.storage import Storage
    from tamberlo.transport import Transport

    busy = sys.argv[1] == "busy"
    if busy:   # loops that wake all the time, so that some wake during finalization
        for name in ("SNAPSHOT_INTERVAL_S", "PROGRESS_EVERY_S", "WIFI_WORKING_EVERY_S",
                     "KEEP_ACTIVE_EVERY_S", "SAVER_TICK_S"):
            setattr(service, name, 0.001)
        service.FOLLOW_UP_AT_S = (0.001, 0.002, 0.003, 0.004, 60.0)
    sim = SimRobot(speed=600.0).start()
    store = Storage(sys.argv[2])
    host, port = sim.address
    svc = service.RecorderService(
        store, lambda: Transport(host, port, sim.serial, sim.key), serial=sim.serial,
        data_saver=(lambda: int(time.time() * 100) % 2) if busy else None)
    assert svc.start()
    deadline = time.monotonic() + 5
    while svc.status()["messages"] < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    svc.follow_up()
    time.sleep(0.2)
    print("exiting with", threading.active_count(), "threads", flush=True)
""")


@pytest.mark.parametrize("mode", ["waiting", "busy"])
@pytest.mark.parametrize("attempt", range(3))
def test_exit_without_stop_is_clean(tmp_path, mode, attempt):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, mode, str(tmp_path / "exit.sqlite3")],
                          env=command_env(), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "exiting with" in proc.stdout
    assert "FATAL" not in proc.stderr and "terminate called" not in proc.stderr
