"""A file's health: who holds it."""

from __future__ import annotations

import pytest

from tamberlo import holds
from tamberlo.storage import Storage


def test_a_recorder_holds_its_file_and_sessions_until_they_end_or_it_closes(tmp_path):
    path = tmp_path / "h.sqlite3"
    assert not Storage.held_by_recorder(path)                 # no side file yet
    with Storage(path) as plain:
        assert not Storage.held_by_recorder(path)
        plain_session = plain.begin_session("SN1", None, 1.0)
    recorder = Storage(path, hold=True)
    first = recorder.begin_session("SN1", None, 2.0)
    second = recorder.begin_session("SN1", None, 3.0)
    assert Storage.held_by_recorder(path)
    assert holds.recorded_now(path, [plain_session, first, second, 99]) == {first, second}
    with pytest.raises(holds.FileInUse):
        with holds.alone(path):
            pass
    recorder.end_session(first, 4.0)
    assert holds.recorded_now(path, [first, second]) == {second}
    recorder.close()
    assert not Storage.held_by_recorder(path) and holds.recorded_now(path, [second]) == set()
    with holds.alone(path):       # maintenance has the file to itself: no recorder may start
        with pytest.raises(holds.FileInUse, match="being compacted"):
            Storage(path, hold=True)
