"""Hostile host values wherever the service reads one, one at a time: in every field of a
RecorderService, in the rows and results of its store, in the answers and attributes of its link
and its recorder, in what the host's callables return, in every global of the module named below
and in every argument of the timing functions; every operation is called on each, and whole
sessions over fakes are started and stopped. The process must live through all of it and exit
cleanly. test_bad_input.py runs it under Python's development mode, with the debug allocator and
the fault handler; at the end it prints `survived N`, N counting what it tried.
"""

import gc
import io
import logging
import math
import threading
import time

from support.intervals import HOSTILE
from tamberlo import service
from tamberlo.service import RecorderService

logging.basicConfig(stream=io.StringIO(), level=logging.DEBUG)  # every record is formatted
service.FOLLOW_UP_AT_S = (0.0, 0.0, 0.0, 0.0, 0.0)  # bursts without waits


class E(Exception):
    pass


class Any:
    # raises from every special method and every attribute
    def __getattr__(self, name):
        raise E(name)

    def __bool__(self):
        raise E("bool")

    def __eq__(self, o):
        raise E("eq")

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__

    def __int__(self):
        raise E("int")

    __index__ = __float__ = __round__ = __trunc__ = __int__

    def __sub__(self, o):
        raise E("sub")

    __rsub__ = __add__ = __radd__ = __mul__ = __rmul__ = __pow__ = __rpow__ = __iadd__ = __sub__

    def __iter__(self):
        raise E("iter")

    def __len__(self):
        raise E("len")

    def __getitem__(self, k):
        raise E("getitem")

    def __call__(self, *a, **k):
        raise E("call")

    def __str__(self):
        raise E("str")

    def __format__(self, format_spec):
        raise E("format")

    def __repr__(self):
        return "<Any>"

    __hash__ = object.__hash__


class Deep:
    # recurses without end wherever it is asked anything
    def __bool__(self):
        return bool(self)

    def __eq__(self, o):
        return self == o

    def __int__(self):
        return int(self)

    def __float__(self):
        return float(self)

    def __getitem__(self, k):
        return self[k]

    __hash__ = object.__hash__


VALUES = [
    Any(),
    Deep(),
    None,
    10**400,
    -(10**400),
    math.nan,
    math.inf,
    "abc",
    "1",
    b"x",
    [],
    {},
    (1, 2, 3),
    0,
    True,
    Any,
    print,
    object(),
]


class OnePass:
    # a stop event through which each loop makes one pass
    def __init__(self):
        self.calls = 0

    def wait(self, timeout=None):
        self.calls += 1
        return self.calls > 1

    def is_set(self):
        return self.calls > 1

    def set(self):
        self.calls = 2


ROW = {
    "ts": 0.0,
    "planning_status": 1,
    "planning_paused": 0,
    "working_state": 1,
    "recharging_status": 0,
    "hb_working_state": 1,
    "n": 0,
}


class Store:
    def __init__(self):
        self.row = dict(ROW, ts=time.time())
        self.rows = None

    def query(self, sql, params=()):
        return [self.row] if self.rows is None else self.rows

    def add(self, message, session_id):
        pass

    def flush(self):
        pass


class Link:
    connected = True
    seconds_since_message = 1.0
    last_message_at = 1.0
    host = "h"
    streaming = True
    stream = True

    def __init__(self):
        self.answers = {}

    def _a(self, name):
        return self.answers.get(name, {"name": "n", "planning_status": 1, "wifi_connection": {}})

    def fetch_device_msg(self, serial):
        return self._a("fetch_device_msg")

    def fetch_plan_feedback(self, serial):
        return self._a("fetch_plan_feedback")

    def fetch_wifi(self, serial):
        return self._a("fetch_wifi")

    def keep_app_active(self, serial):
        return self._a("keep_app_active")

    def set_stream(self, flag):
        return self._a("set_stream")

    def close(self):
        pass


class Rec:
    session_id = 1
    skipped_idle = 0
    counts = (1, {})

    def __init__(self, **kw):
        self.transport = kw.get("transport") or Link()
        self._stop = threading.Event()

    def run(self):
        self._stop.wait(1.0)

    def stop(self):
        self._stop.set()

    def stamp_wifi(self, details):
        pass


class Alive:
    def is_alive(self):
        return True

    def join(self, timeout=None):
        pass


def base(saver):
    link = Link()
    svc = RecorderService(Store(), lambda: link, serial="S", data_saver=lambda: saver, locate=lambda s: "h")
    svc._recorder = Rec(transport=link)
    svc._thread = Alive()
    svc._snapshot_stop = OnePass()
    svc._wifi_seen_at = time.time()
    return svc, link


OPS = [n for n in vars(RecorderService) if not n.startswith("__") and n not in ("running", "start", "close")]
ARGS = {
    "_follow_loop": lambda svc: (OnePass(),),
    "_job_flags_moved": lambda svc: ((1, 0, 1, 0),),
    "_store_progress": lambda svc: (1, svc._recorder.transport),
}
FIELDS = list(vars(RecorderService(None, None)))


def slots(svc, link):
    # where a host value can sit: fields, row columns, query results, link answers and
    # attributes, recorder attributes, the host's callables' answers
    for f in FIELDS:
        yield lambda v, f=f: setattr(svc, f, v)
    for c in ROW:
        yield lambda v, c=c: svc._storage.row.__setitem__(c, v)
    yield lambda v: setattr(svc._storage, "rows", v)
    yield lambda v: setattr(svc._storage, "rows", [v])
    for a in ["fetch_device_msg", "fetch_plan_feedback", "fetch_wifi", "keep_app_active", "set_stream"]:
        yield lambda v, a=a: link.answers.__setitem__(a, v)
        yield lambda v, a=a: link.answers.__setitem__(a, {"name": v, "wifi_connection": v, "planning_status": v})
    for a in ["connected", "seconds_since_message", "last_message_at", "host", "streaming"]:
        yield lambda v, a=a: setattr(link, a, v)
    for a in ["session_id", "skipped_idle", "counts", "transport"]:
        yield lambda v, a=a: setattr(svc._recorder, a, v)
    yield lambda v: setattr(svc, "_data_saver", lambda: v)
    yield lambda v: setattr(svc, "_locate", lambda s: v)


def call_all(svc):
    global done
    for op in OPS:
        try:
            getattr(svc, op)(*(ARGS[op](svc) if op in ARGS else ()))
        except Exception:
            pass
        done += 1


done = 0
for saver in (False, True):
    for i in range(len(list(slots(*base(saver))))):
        for value in VALUES:
            svc, link = base(saver)
            list(slots(svc, link))[i](value)
            call_all(svc)

# sessions over fakes, one hostile field at a time
service.Recorder = Rec
for field in FIELDS:
    for value in VALUES:
        svc, link = base(False)
        svc._thread = None
        svc._snapshot_stop = threading.Event()
        setattr(svc, field, value)
        for step in (lambda: svc.start("note"), svc.follow_up, svc.status, lambda: svc.stop(timeout=0.5)):
            try:
                step()
            except Exception:
                pass
        done += 1

# the module's globals, one hostile value at a time
NAMES = [
    *HOSTILE,
    "reconnect_wait",
    "restart_after_error_wait",
    "rediscovery_wait",
    "log",
    "time",
    "keep_active",
    "WifiPoller",
    "round",
]
TIMING = {
    "reconnect_wait": (3,),
    "restart_after_error_wait": (3,),
    "rediscovery_wait": (True, 2),
    "needs_reconnect": (True, None, 500.0, 1000.0, 1),
    "needs_restart_after_error": ("e", False, False, 100.0, 2),
    "needs_rediscovery": ("waiting", 700.0, 100.0, 1, 2000.0),
}
for name in NAMES:
    for value in VALUES:
        saved = service.__dict__.get(name, "<unset>")
        setattr(service, name, value)
        for saver in (False, True):
            try:
                svc = base(saver)[0]
            except Exception:  # a hostile WifiPoller or threading fails the constructor
                continue
            call_all(svc)
        for fn, args in TIMING.items():
            try:
                getattr(service, fn)(*args)
            except Exception:
                pass
        setattr(service, name, saved)

# the timing functions, each argument hostile in turn
for fn, args in TIMING.items():
    for i in range(len(args)):
        for value in VALUES:
            try:
                getattr(service, fn)(*args[:i], value, *args[i + 1 :])
            except Exception:
                pass
            done += 1
gc.collect()
print("survived", done)
