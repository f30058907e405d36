"""The host layer's shared facts hold what the compiled service does."""

from tamberlo.facts import HEARTBEAT_SQL, JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL
from tamberlo.service import RecorderService
from tamberlo.storage import Storage


class WatchedStorage(Storage):
    """A real store that keeps the text of every query it is asked."""

    def __init__(self) -> None:
        super().__init__()
        self.asked: list[str] = []

    def query(self, sql, params=()):
        self.asked.append(sql)
        return super().query(sql, params)


def test_the_service_runs_exactly_the_shared_queries():
    with WatchedStorage() as store:
        svc = RecorderService(store, lambda: None, serial="SN1")
        try:
            assert svc._job_flags() is None and svc._job_phase() is None
            assert svc._progress_is_fresh() is False and svc._robot_awake() is False
        finally:
            svc.close()
    assert store.asked == [JOB_FLAGS_SQL, JOB_PHASE_SQL, PROGRESS_FRESH_SQL, HEARTBEAT_SQL]
