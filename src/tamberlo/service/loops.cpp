// The background loops of a session: status snapshots, the follow-up burst,
// job phase and progress, keep-active signals, Wi-Fi polling and the data
// saver schedule.
#include <climits>

#include "ops.hpp"
#include "policy.hpp"

namespace tb {

namespace {

// `IS` instead of `=` lets a None serial match rows whose serial is NULL; `=` would match nothing
// then. Rows without a planning status are passed over, so the newest report that carries one
// decides, even when later device messages lack it.
const char *const kFlagsSql =
    "SELECT planning_status, planning_paused, working_state, recharging_status FROM samples "
    "WHERE serial IS ? AND kind = 'device_msg' AND planning_status IS NOT NULL ORDER BY ts DESC LIMIT 1";
// Unlike kFlagsSql this has no test on `kind`, so any sample with a planning status can give the
// job phase. The row's `ts` comes along because `_job_phase` discards a report that is too old.
const char *const kPhaseSql =
    "SELECT ts, planning_status, planning_paused FROM samples WHERE serial IS ? AND planning_status "
    "IS NOT NULL ORDER BY ts DESC LIMIT 1";
// The bound is strict: a sample stamped exactly at the limit does not count as fresh.
const char *const kFreshSql =
    "SELECT count(*) AS n FROM samples WHERE serial IS ? AND kind = 'plan_feedback' AND ts > ?";
// Takes the newest heartbeat even when its working state is NULL; `_robot_awake` then treats the
// missing state as not awake instead of falling back to an older heartbeat.
const char *const kHeartbeatSql =
    "SELECT ts, hb_working_state FROM samples WHERE serial IS ? AND kind = 'heart_beat' ORDER BY ts "
    "DESC LIMIT 1";

// Python objects that are made once and then reused by the passes, so that a loop does not build
// the same string or tuple at each turn. The `kw_` members are tuples of keyword names for the
// trailing arguments of a call.
struct Texts {
    PyObject *flags_sql, *phase_sql, *fresh_sql, *heartbeat_sql;
    PyObject *message_fromlist, *current_thread, *one, *first_wait, *kw_wifi, *kw_within, *kw_message, *kw_exc_info, *update, *get;
};
// The pointers are null until init_texts has run, so code that hands one of them to Python needs
// that call first.
Texts T{};

}  // namespace

// Makes the loops' fixed texts and values once; -1 on error.
int init_texts() {
    if (T.flags_sql) return 0;
    T.flags_sql = PyUnicode_InternFromString(kFlagsSql);
    T.phase_sql = PyUnicode_InternFromString(kPhaseSql);
    T.fresh_sql = PyUnicode_InternFromString(kFreshSql);
    T.heartbeat_sql = PyUnicode_InternFromString(kHeartbeatSql);
    // A non-empty from-list makes the import return the `tamberlo.messages` submodule itself;
    // without one the import would return the top-level package, which message_type could not
    // search for `Message`.
    T.message_fromlist = Py_BuildValue("(s)", "Message");
    T.current_thread = PyUnicode_InternFromString("current_thread");
    T.one = PyLong_FromLong(1);
    // Seconds before the first snapshot of a session, used by `_snapshot_loop` in place of a full
    // interval.
    T.first_wait = PyFloat_FromDouble(5.0);
    T.kw_wifi = Py_BuildValue("(s)", "wifi");
    T.kw_within = Py_BuildValue("(s)", "within_s");
    // The order must match the order of the values that build_message passes, since names and
    // values are paired by position.
    T.kw_message = Py_BuildValue("(ssss)", "topic", "ts", "data", "raw");
    T.kw_exc_info = Py_BuildValue("(s)", "exc_info");
    T.update = PyUnicode_InternFromString("update");
    T.get = PyUnicode_InternFromString("get");
    return T.message_fromlist && T.current_thread && T.phase_sql && T.fresh_sql && T.heartbeat_sql && T.one && T.first_wait && T.kw_wifi &&
                   T.kw_within && T.kw_message && T.kw_exc_info && T.update && T.get
               ? 0
               : -1;
}

namespace {

// Truth of `self.<field>`: 1, 0, -1 on error.
int field_truth(PyObject *self, PyObject *field) {
    Ref v = attr(self, field);
    return v ? truth(v.get()) : -1;
}

// Truth of `self.<op>()`: 1, 0, -1 on error.
int op_truth(PyObject *self, PyObject *op) {
    Ref v = call_method(self, op);
    return v ? truth(v.get()) : -1;
}

// `self._snapshot_stop.wait(timeout)`, the field read afresh: 1 when the
// event was reported set, 0 when the wait timed out, -1 on error.
int wait_stop(PyObject *self, PyObject *timeout) {
    // The session loops share this one stop event, so setting it ends their waits early and lets
    // them finish without sitting out the interval.
    Ref event = attr(self, N._snapshot_stop);
    if (!event) return -1;
    Ref r = call_method(event.get(), N.wait, {timeout});
    return r ? truth(r.get()) : -1;
}

// The same, the timeout being the module global `name` read now.
int wait_stop_for(PyObject *self, PyObject *name) {
    // Reading the global at each wait means that a changed interval takes effect from the next
    // wait, without restarting the thread.
    Ref timeout = global(name);
    return timeout ? wait_stop(self, timeout.get()) : -1;
}

// A loop pass's guard: when `result` failed with an `Exception`, logs `text`
// with the traceback and returns 0 so that the loop goes on; any other
// failure returns -1.
int guard(const Ref &result, const char *text) {
    if (result) return 0;
    // KeyboardInterrupt and SystemExit, for example, do not derive from `Exception`; they stay
    // pending and end the loop.
    if (!pending_is_exception()) return -1;
    Caught caught;
    return log_exception(text);
}

// `Message` from tamberlo.messages, imported at the moment of use.
Ref message_type() {
    Ref mod(PyImport_ImportModuleLevelObject(N.messages_module, g_globals, nullptr, T.message_fromlist, 0));
    if (!mod) return Ref();
    Ref cls;
    int rc = attr_opt(mod.get(), N.Message, cls);
    if (rc < 0) return Ref();
    // A module without the name gives 0 with no error set, so the ImportError that a `from ...
    // import` statement would raise has to be set here.
    if (rc == 0) {
        PyErr_SetString(PyExc_ImportError, "cannot import name 'Message' from 'tamberlo.messages'");
        return Ref();
    }
    return cls;
}

// Builds `Message(topic="brenvik/<serial>/device/<name>", ts=time.time(), data=data, raw=None)`.
Ref build_message(PyObject *cls, PyObject *serial, const char *name, PyObject *data) {
    Ref topic(PyUnicode_FromFormat("brenvik/%S/device/%s", serial, name));
    if (!topic) return Ref();
    // The stamp is the time at which the message is built, after the robot's answer has come in,
    // and not a time reported by the robot.
    Ref ts = wall_now();
    if (!ts) return Ref();
    // The four values go by keyword, named in order by kw_message, so the order of the fields in
    // `Message` does not matter.
    return call(cls, {topic.get(), ts.get(), data, Py_None}, T.kw_message);
}

// Whether `value` is a non-empty dictionary (dict or a subclass): 1, 0, -1.
int nonempty_dict(PyObject *value) {
    // None, a list or any other non-dictionary answer counts as unusable and is not an error, so
    // callers need no separate None test.
    if (!PyDict_Check(value)) return 0;
    return truth(value);
}

// `self.<counter> += 1`.
int bump(PyObject *self, PyObject *counter) {
    // T.one must exist, so the calling operation runs init_texts before it gets here.
    Ref v = attr(self, counter);
    if (!v) return -1;
    Ref next(PyNumber_InPlaceAdd(v.get(), T.one));
    return next ? set_attr(self, counter, next.get()) : -1;
}

// `self._recorder.session_id if self._recorder is not None else None`.
Ref session_of(PyObject *self) {
    // The field is read once and the same object is used for the None test and for `session_id`.
    // Reading it twice could find None the second time if another thread clears it in between.
    Ref recorder = attr(self, N._recorder);
    if (!recorder) return Ref();
    if (recorder.get() == Py_None) return Ref::borrow(Py_None);
    return attr(recorder.get(), N.session_id);
}

// `self._storage.query(sql, params)`.
Ref query(PyObject *self, PyObject *sql, PyObject *params) {
    Ref storage = attr(self, N._storage);
    if (!storage) return Ref();
    return call_method(storage.get(), N.query, {sql, params});
}

// `self._storage.query(sql, (self._serial,))`.
Ref query_by_serial(PyObject *self, PyObject *sql) {
    Ref serial = attr(self, N._serial);
    if (!serial) return Ref();
    Ref params(PyTuple_Pack(1, serial.get()));
    return params ? query(self, sql, params.get()) : Ref();
}

// The first row of a query result, or None (as a borrowed Py_None) when the
// result is empty; empty Ref on error.
Ref first_row(const Ref &rows) {
    // Tests the result for emptiness before indexing, so a query without rows gives None where
    // `rows[0]` would raise IndexError. Callers compare with Py_None to tell "no row" from an
    // error.
    int any = truth(rows.get());
    if (any < 0) return Ref();
    if (!any) return Ref::borrow(Py_None);
    Ref zero(PyLong_FromLong(0));
    return zero ? Ref(PyObject_GetItem(rows.get(), zero.get())) : Ref();
}

// `row[name]`.
Ref column(PyObject *row, PyObject *name) { return Ref(PyObject_GetItem(row, name)); }

// Whether `time.time() - float(ts) > <global max_age>`, i.e. the sample is too
// old: 1, 0, -1 on error.
int too_old(PyObject *ts, PyObject *max_age_name) {
    // A text or integer timestamp is converted as Python's float() does; None or unreadable text
    // raises, and the caller sees -1 instead of "too old".
    Ref when(PyNumber_Float(ts));
    if (!when) return -1;
    Ref now = wall_now();
    if (!now) return -1;
    Ref max_age = global(max_age_name);
    if (!max_age) return -1;
    // The C comparison is used just when both values are exact floats; `when` needs no test
    // because PyNumber_Float returns a float. Anything else, such as an integer limit, takes the
    // Python path below.
    if (PyFloat_CheckExact(now.get()) && PyFloat_CheckExact(max_age.get())) {
        double age = PyFloat_AS_DOUBLE(now.get()) - PyFloat_AS_DOUBLE(when.get());
        return policy::recent(age, PyFloat_AS_DOUBLE(max_age.get())) ? 0 : 1;
    }
    // An age equal to the limit is not too old. With now 1000.0, a sample at 880.0 and a limit of
    // 120, the age is 120.0, `120.0 > 120` is false and the result is 0; a sample at 879.0 gives
    // 1.
    Ref age = sub(now.get(), when.get());
    return age ? PyObject_RichCompareBool(age.get(), max_age.get(), Py_GT) : -1;
}

// `int(value)` as a C integer: 1 with `out` set, 0 when the conversion fails
// with one of the errors in `errors` (cleared), -1 on any other error. A
// Python integer too large for C is reported as LLONG_MAX, which no decision
// distinguishes from any other large value.
int to_int(PyObject *value, long long *out, PyObject *const *errors, int nerrors) {
    // Follows Python's int(): 2.7 becomes 2 and "3" becomes 3, while None raises TypeError, "abc"
    // raises ValueError and an infinite float raises OverflowError.
    Ref n(PyNumber_Long(value));
    if (!n) {
        for (int i = 0; i < nerrors; ++i) {
            // The caller chooses which errors mean "no usable number". An error outside its list
            // stays pending and is reported as -1.
            if (PyErr_ExceptionMatches(errors[i])) {
                PyErr_Clear();
                return 0;
            }
        }
        return -1;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    // -1 is also a valid value, so the pending error decides. On overflow the function returns -1
    // too, but without an error, and the overflow flag carries the sign for the clamping below.
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = overflow ? (overflow > 0 ? LLONG_MAX : LLONG_MIN) : v;
    return 1;
}

// `d.get(key)` as Python would evaluate it: the dict's own lookup for an
// exact dict, the method for a subclass.
Ref dict_get(PyObject *d, PyObject *key) {
    if (PyDict_CheckExact(d)) {
        // A null result has two meanings here: a missing key when no error is pending, which
        // becomes None as with `get`, or a failed lookup, for instance an unhashable key.
        PyObject *v = PyDict_GetItemWithError(d, key);
        if (!v && PyErr_Occurred()) return Ref();
        return Ref::borrow(v ? v : Py_None);
    }
    return call_method(d, T.get, {key});
}

// Whether the transport (possibly None) has the operation `name`: 1, 0, -1.
int has_op(PyObject *transport, PyObject *name) {
    Ref v;
    // None as a transport simply lacks the attribute, which gives 0, so callers need no None test
    // before asking. The attribute is looked up but not called, and the reference is dropped on
    // return.
    return attr_opt(transport, name, v);
}

// One pass of a loop, given the service; an empty Ref means it raised.
using Pass = Ref (*)(PyObject *self);

// Whether the loop running on this thread has been replaced by a newer
// session's: its field holds another thread. 1, 0, -1 on error.
int replaced(PyObject *self, PyObject *field) {
    Ref holder = attr(self, field);
    if (!holder) return -1;
    // An empty field is not a newer session. The loop goes on to its `running` test, which decides
    // whether it should end.
    if (holder.get() == Py_None) return 0;
    Ref threading = global(N.threading);
    if (!threading) return -1;
    Ref me = call_method(threading.get(), T.current_thread);
    if (!me) return -1;
    // Identity is the right test: two sessions' threads are different objects even when they share
    // a name.
    return holder.get() != me.get();
}

// The shape every session loop shares: wait on the session's stop event for
// the module global `interval` (read at each wait); return when the event is
// set or the session no longer runs; with `skip_while_saver`, make no pass
// while data saver mode is on; otherwise make one pass, logging `failed` with
// the traceback when it raises an `Exception`, and go on.
//
// A session that ended by itself never sets its stop event, so its loops
// would wake into the next session and run there beside that session's own
// loops. A loop therefore also ends once `field` holds a newer session's
// thread.
PyObject *session_loop(PyObject *self, PyObject *field, PyObject *interval, bool skip_while_saver,
                       Pass pass, const char *failed) {
    // The wait comes first, so a loop makes its first pass one interval after it starts and not at
    // once.
    for (;;) {
        int set = wait_stop_for(self, interval);
        if (set < 0) return nullptr;
        if (set) Py_RETURN_NONE;
        // Comes before the `running` test because `running` belongs to the service and not to one
        // session: with a new session under way it is true again, and an old loop would take that
        // as leave to go on.
        int newer = replaced(self, field);
        if (newer < 0) return nullptr;
        if (newer) Py_RETURN_NONE;
        int on = field_truth(self, N.running);
        if (on < 0) return nullptr;
        if (!on) Py_RETURN_NONE;
        if (skip_while_saver) {
            int saver = op_truth(self, N._saver_on);
            if (saver < 0) return nullptr;
            // Goes back to the wait, so while data saver is on the loop wakes once per interval,
            // repeats its stop tests and makes no pass.
            if (saver) continue;
        }
        // An ordinary exception costs one pass: it is logged and the next wait begins. A nullptr
        // return, and with it the end of the thread, is left for other errors or a failure to log.
        if (guard(pass(self), failed) < 0) return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Status snapshots.

TB_FASTCALL(svc_snapshot_once) {
    // Asks the robot once and stores the answer as a device message. The result is True when a
    // message was stored and False when there was nothing to ask, nothing usable came back or no
    // session is recording; `_follow_loop` and `_saver_tick` act on that difference.
    static const char *const params[] = {"wifi"};
    PyObject *a[1];
    if (bind_args("RecorderService._snapshot_once", true, args, nargs, kwnames, params, 1, 0, a) < 0)
        return nullptr;
    if (init_texts() < 0) return nullptr;
    // Wi-Fi details are included unless the caller declines them, as the follow-up burst does.
    PyObject *wifi = a[0] ? a[0] : Py_True;

    int has_serial = field_truth(self, N._serial);
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_FALSE;
    Ref message_cls = message_type();
    if (!message_cls) return nullptr;
    Ref transport = call_method(self, N._transport);
    if (!transport) return nullptr;
    int has = has_op(transport.get(), N.fetch_device_msg);
    if (has < 0) return nullptr;
    if (!has) Py_RETURN_FALSE;

    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    Ref answer = call_method(transport.get(), N.fetch_device_msg, {serial.get()});
    if (!answer) {
        // A robot that does not answer is an expected condition: it gives a warning and False, so
        // the calling loop sees no exception. Errors outside `Exception` are passed on.
        if (!pending_is_exception()) return nullptr;
        Caught caught;
        if (log_at(N.warning, "could not ask the robot for a status snapshot: %s", {caught.exc()}) < 0)
            return nullptr;
        Py_RETURN_FALSE;
    }
    int usable = nonempty_dict(answer.get());
    if (usable < 0) return nullptr;
    if (!usable) Py_RETURN_FALSE;

    Ref details;
    int want_wifi = truth(wifi);
    if (want_wifi < 0) return nullptr;
    if (want_wifi) {
        Ref poller = attr(self, N._wifi_poller);
        // The serial is read again at each use after a call to the robot, since the field may have
        // changed during that call.
        if (!poller || !(serial = attr(self, N._serial))) return nullptr;
        details = call_method(poller.get(), N.snapshot, {transport.get(), serial.get()});
    } else {
        // An empty dictionary keeps the merge below the same in both cases.
        details = Ref(PyDict_New());
    }
    if (!details) return nullptr;

    // Merges into a new dictionary, so the object returned by the transport is left as it was. On
    // a key present in both, the Wi-Fi details win because they are applied second.
    Ref data(PyObject_CallOneArg((PyObject *) &PyDict_Type, answer.get()));
    if (!data || !call_method(data.get(), T.update, {details.get()})) return nullptr;

    PyObject *connection = PyDict_GetItemWithError(data.get(), N.wifi_connection);
    if (!connection && PyErr_Occurred()) return nullptr;
    // Details that name a connection refresh `_wifi_seen_at`, which is what allows wifi_pass to
    // poll. This happens before the session test, so the time is updated even if the message is
    // not stored afterwards.
    if (connection && connection != Py_None) {
        Ref keep = Ref::borrow(connection);
        Ref now = wall_now();
        if (!now || set_attr(self, N._wifi_seen_at, now.get()) < 0) return nullptr;
        Ref recorder = attr(self, N._recorder);
        if (!recorder) return nullptr;
        if (recorder.get() != Py_None && !call_method(recorder.get(), N.stamp_wifi, {keep.get()}))
            return nullptr;
    }

    // The session is looked up after the robot has answered, so the message goes to the session
    // current at that moment, and a recorder cleared meanwhile means nothing is stored.
    Ref session = session_of(self);
    if (!session) return nullptr;
    if (session.get() == Py_None) Py_RETURN_FALSE;
    if (!(serial = attr(self, N._serial))) return nullptr;
    Ref message = build_message(message_cls.get(), serial.get(), "DeviceMSG", data.get());
    if (!message) return nullptr;
    Ref storage = attr(self, N._storage);
    if (!storage || !call_method(storage.get(), N.add, {message.get(), session.get()})) return nullptr;
    // Counted after the storage has accepted the message, so failed or skipped attempts leave the
    // counter alone.
    if (bump(self, N._snapshots) < 0) return nullptr;
    Py_RETURN_TRUE;
}

// Takes a first snapshot after a short wait and then hands over to session_loop. Since
// session_loop begins with a full interval, the first pass and its stop and replacement tests are
// written out here; without them the session would have no status until the first interval had
// passed.
TB_FASTCALL(svc_snapshot_loop) {
    if (bind_none("RecorderService._snapshot_loop", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;
    int set = wait_stop(self, T.first_wait);
    if (set < 0) return nullptr;
    if (set) Py_RETURN_NONE;
    int newer = replaced(self, N._snapshot_thread);
    if (newer < 0) return nullptr;
    if (newer) Py_RETURN_NONE;
    // Goes through the Python method and not the C function, so an override of `_snapshot_once` on
    // the instance or a subclass is honoured.
    Pass snapshot = [](PyObject *s) { return call_method(s, N._snapshot_once); };
    if (guard(snapshot(self), "snapshot loop failed") < 0) return nullptr;
    return session_loop(self, N._snapshot_thread, N.SNAPSHOT_INTERVAL_S, true, snapshot, "snapshot loop failed");
}

// ---------------------------------------------------------------------------
// Job follow-up.

TB_FASTCALL(svc_job_flags) {
    if (bind_none("RecorderService._job_flags", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;
    Ref rows = query_by_serial(self, T.flags_sql);
    if (!rows) return nullptr;
    Ref row = first_row(rows);
    if (!row) return nullptr;
    // None means that no planning status is stored yet, which `_job_flags_moved` keeps apart from
    // a tuple of flags.
    if (row.get() == Py_None) Py_RETURN_NONE;
    Ref a = column(row.get(), N.planning_status);
    if (!a) return nullptr;
    Ref b = column(row.get(), N.planning_paused);
    if (!b) return nullptr;
    Ref c = column(row.get(), N.working_state);
    if (!c) return nullptr;
    Ref d = column(row.get(), N.recharging_status);
    if (!d) return nullptr;
    // The first value is not None, as the query demands it; the other three may be. The tuple is
    // compared as a whole, so a change in any one of the four counts as movement.
    return PyTuple_Pack(4, a.get(), b.get(), c.get(), d.get());
}

// Compares the newest stored flags with an earlier `_job_flags` result. For example, before (1, 0,
// 1, 0) and now (1, 1, 1, 0) gives True. With None as the earlier result, the first stored row
// counts as movement; with no row now the answer is False, whatever came before.
TB_FASTCALL(svc_job_flags_moved) {
    static const char *const params[] = {"before"};
    PyObject *a[1];
    if (bind_args("RecorderService._job_flags_moved", true, args, nargs, kwnames, params, 1, 1, a) < 0)
        return nullptr;
    Ref now = call_method(self, N._job_flags);
    if (!now) return nullptr;
    if (now.get() == Py_None) Py_RETURN_FALSE;
    return PyObject_RichCompare(now.get(), a[0], Py_NE);
}

// Requests a burst of quick snapshots that lasts until the job flags change. At most one burst
// holds `_follow_thread`: a request made during a burst restarts its schedule instead of adding a
// thread. True means the request was taken up, and False that there is no serial or no running
// session.
TB_FASTCALL(svc_follow_up) {
    if (bind_none("RecorderService.follow_up", nargs, kwnames) < 0) return nullptr;
    int has_serial = field_truth(self, N._serial);
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_FALSE;
    int on = field_truth(self, N.running);
    if (on < 0) return nullptr;
    if (!on) Py_RETURN_FALSE;
    // The baseline is read before the lock is taken, so the storage query does not hold up the
    // burst thread, which needs the same lock.
    Ref baseline = call_method(self, N._job_flags);
    if (!baseline) return nullptr;

    Held held(self);
    if (!held.ok()) return nullptr;
    Ref now = mono_now();
    // Start time and baseline are written under one lock, and follow_burst copies them under it
    // too, so it cannot pair the time of one request with the baseline of another.
    if (!now || set_attr(self, N._follow_from, now.get()) < 0) return nullptr;
    if (set_attr(self, N._follow_before, baseline.get()) < 0) return nullptr;
    Ref current = attr(self, N._follow_thread);
    if (!current) return nullptr;
    // A filled slot means a burst is still going or has not yet decided to end. Setting the wake
    // event is enough: the burst tests it under this lock before it gives up the slot.
    if (current.get() != Py_None) {
        Ref wake = attr(self, N._follow_wake);
        if (!wake || !call_method(wake.get(), N.set)) return nullptr;
        if (held.release() < 0) return nullptr;
        Py_RETURN_TRUE;
    }
    Ref wake = attr(self, N._follow_wake);
    if (!wake || !call_method(wake.get(), N.clear)) return nullptr;
    Ref target = attr(self, N._follow_loop);
    if (!target) return nullptr;
    // The thread receives this session's stop event as an argument and keeps it. If a later
    // session puts a new event in the field, the old burst still sees its own stop.
    Ref stop = attr(self, N._snapshot_stop);
    if (!stop) return nullptr;
    Ref targs(PyTuple_Pack(1, stop.get()));
    if (!targs) return nullptr;
    Ref thread = make_thread(target.get(), "follow-up", targs.get());
    // The slot is filled before the thread starts, and the lock is held throughout. The new thread
    // needs that lock for its first step, so it finds the slot, time and baseline complete.
    if (!thread || set_attr(self, N._follow_thread, thread.get()) < 0) return nullptr;
    if (!call_method(thread.get(), N.start)) return nullptr;
    if (held.release() < 0) return nullptr;
    Py_RETURN_TRUE;
}

namespace {

// `log.debug("follow-up status read failed", exc_info=True)` for the pending
// `Exception`; -1 when the pending error is not one (it stays pending).
int follow_failed() {
    // Used for failures that should not end the burst: they are logged at debug level and the
    // burst carries on.
    if (!pending_is_exception()) return -1;
    Caught caught;
    return log_at(N.debug, "follow-up status read failed", {Py_True}, T.kw_exc_info);
}

// The burst proper. Returns None once it has released the slot itself, or
// nullptr on an error that ends the thread with the slot possibly held.
PyObject *follow_burst(PyObject *self, PyObject *stop) {
    // Number of snapshots tried since the latest request. It is also the index of the next offset
    // in FOLLOW_UP_AT_S, so a new request sets it back to 0.
    Py_ssize_t attempts = 0;
    Ref started, before;
    for (;;) {
        // Take notice of a request and copy its time and baseline.
        {
            // Testing and clearing the event and copying the request form one locked step. A
            // request arriving later sets the event again and is found by a later test.
            Held held(self);
            if (!held.ok()) return nullptr;
            Ref wake = attr(self, N._follow_wake);
            if (!wake) return nullptr;
            Ref is_set = call_method(wake.get(), N.is_set);
            int woke = is_set ? truth(is_set.get()) : -1;
            if (woke < 0) return nullptr;
            if (woke) {
                if (!call_method(wake.get(), N.clear)) return nullptr;
                attempts = 0;
            }
            if (!(started = attr(self, N._follow_from)) || !(before = attr(self, N._follow_before)))
                return nullptr;
            if (held.release() < 0) return nullptr;
        }

        // Compare the stored flags with the baseline, without the lock. A
        // failing read counts as "not moved".
        int moved = 0;
        // Before the first snapshot of a request there is nothing new to compare, so the storage
        // is not queried.
        if (attempts > 0) {
            Ref r = call_method(self, N._job_flags_moved, {before.get()});
            moved = r ? truth(r.get()) : -1;
            if (moved < 0) {
                if (follow_failed() < 0) return nullptr;
                moved = 0;
            }
        }

        // Decide, under the lock, whether the burst is done.
        {
            Held held(self);
            if (!held.ok()) return nullptr;
            // The reasons to end are tried in turn and the first that holds settles it: the flags
            // moved, the offsets are used up, the session's stop event is set, or the service no
            // longer runs.
            int done = moved;
            if (!done) {
                Ref at = global(N.FOLLOW_UP_AT_S);
                if (!at) return nullptr;
                Py_ssize_t len = PyObject_Length(at.get());
                if (len < 0) return nullptr;
                done = attempts >= len;
            }
            if (!done) {
                Ref is_set = call_method(stop, N.is_set);
                if (!is_set || (done = truth(is_set.get())) < 0) return nullptr;
            }
            if (!done) {
                int on = field_truth(self, N.running);
                if (on < 0) return nullptr;
                done = !on;
            }
            if (done) {
                // A request may have arrived since the top of the loop; it saw the slot taken and
                // just set the event. Leaving without this test would lose it, because no thread
                // would remain to serve it.
                Ref wake = attr(self, N._follow_wake);
                if (!wake) return nullptr;
                Ref is_set = call_method(wake.get(), N.is_set);
                int woke = is_set ? truth(is_set.get()) : -1;
                if (woke < 0) return nullptr;
                if (!woke) {
                    // Freed under the same lock as the test above. A request that gets the lock
                    // next sees None and starts a thread of its own.
                    if (set_attr(self, N._follow_thread, Py_None) < 0) return nullptr;
                    if (held.release() < 0) return nullptr;
                    Py_RETURN_NONE;
                }
                if (held.release() < 0) return nullptr;
                // The event is left set on purpose: the top of the loop clears it, sets attempts
                // to 0 and takes over the new time and baseline.
                continue;
            }
            if (held.release() < 0) return nullptr;
        }

        // Wait for the attempt's due time, unless a request comes first.
        Ref at = global(N.FOLLOW_UP_AT_S);
        if (!at) return nullptr;
        Ref index(PyLong_FromSsize_t(attempts));
        if (!index) return nullptr;
        Ref offset(PyObject_GetItem(at.get(), index.get()));
        if (!offset) return nullptr;
        // Due times count from the request and not from the previous attempt, so a slow snapshot
        // does not push back the later ones. With a request at 100.0 and an offset of 8, the due
        // time is 108.0; at 103.5 the delay is 4.5 seconds.
        Ref due(PyNumber_Add(started.get(), offset.get()));
        if (!due) return nullptr;
        Ref now = mono_now();
        if (!now) return nullptr;
        Ref delay = sub(due.get(), now.get());
        if (!delay) return nullptr;
        Ref zero(PyLong_FromLong(0));
        // A due time that has already passed gives a delay of zero or less, and the attempt is
        // made at once.
        int positive = zero ? PyObject_RichCompareBool(delay.get(), zero.get(), Py_GT) : -1;
        if (positive < 0) return nullptr;
        if (positive) {
            Ref wake = attr(self, N._follow_wake);
            if (!wake) return nullptr;
            Ref r = call_method(wake.get(), N.wait, {delay.get()});
            int woke = r ? truth(r.get()) : -1;
            if (woke < 0) return nullptr;
            // A new request cuts the wait short and no snapshot is taken for the old one; the
            // event is cleared at the top, under the lock.
            if (woke) continue;
        }
        // The wait above watches the wake event and not the stop event, so a stop during the wait
        // is noticed here, before the robot is asked again.
        Ref is_set = call_method(stop, N.is_set);
        int stopped = is_set ? truth(is_set.get()) : -1;
        if (stopped < 0) return nullptr;
        // Does not return directly: the deciding step above sees the same stop event and frees the
        // slot under the lock.
        if (stopped) continue;

        // One attempt: a snapshot without Wi-Fi details, flushed when stored.
        Ref stored = call_method(self, N._snapshot_once, {Py_False}, T.kw_wifi);
        int ok = stored ? truth(stored.get()) : -1;
        if (ok > 0) {
            // Flushed right away because the next turn reads the flags back through a storage
            // query to see whether they moved.
            Ref storage = attr(self, N._storage);
            if (!storage || !call_method(storage.get(), N.flush)) ok = -1;
        }
        // A failed snapshot or flush is logged and still counts as an attempt, so a robot that
        // keeps failing cannot prolong the burst beyond its offsets.
        if (ok < 0 && follow_failed() < 0) return nullptr;
        ++attempts;
    }
}

}  // namespace

// Thread body of the follow-up burst. It adds one duty to follow_burst: when the burst ends on an
// error, the slot must not stay filled by a dead thread, because `follow_up` would then go on
// waking a thread that no longer exists.
TB_FASTCALL(svc_follow_loop) {
    static const char *const params[] = {"stop"};
    PyObject *a[1];
    if (bind_args("RecorderService._follow_loop", true, args, nargs, kwnames, params, 1, 1, a) < 0)
        return nullptr;
    if (init_texts() < 0) return nullptr;
    PyObject *result = follow_burst(self, a[0]);
    if (result) return result;

    // The burst ended on an error: free the slot if it still holds this
    // thread, so that the next request starts a new burst, and pass the
    // error on.
    Caught caught;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        // The pending error was taken into `caught` first, since Python calls must not be made
        // with an exception set.
        Ref threading = global(N.threading);
        if (!threading) return nullptr;
        Ref me(PyObject_CallMethod(threading.get(), "current_thread", nullptr));
        Ref slot = attr(self, N._follow_thread);
        if (!me || !slot) return nullptr;
        // Cleared just when the slot still holds this thread. The burst may have failed after
        // freeing it, and a new request may have put its own thread there; clearing that would let
        // a second burst start beside it.
        if (slot.get() == me.get() && set_attr(self, N._follow_thread, Py_None) < 0) return nullptr;
        if (held.release() < 0) return nullptr;
    }
    PyObject *exc = caught.exc();
    // The calls below take over a reference to the exception, while `caught` keeps its own, so one
    // more is needed.
    Py_INCREF(exc);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // Before Python 3.12 an error is restored as type, value and traceback, and each of the three
    // references is handed over.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
    return nullptr;
}

// ---------------------------------------------------------------------------
// Job phase and progress.

TB_FASTCALL(svc_job_phase) {
    // Gives `working`, `parked` or None from the newest planning report. None covers no report,
    // one that is too old, one whose numbers cannot be read, and a state that policy::job_phase
    // puts in neither group; callers treat them alike as no current job.
    if (bind_none("RecorderService._job_phase", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;
    Ref rows = query_by_serial(self, T.phase_sql);
    if (!rows) return nullptr;
    Ref row = first_row(rows);
    if (!row) return nullptr;
    if (row.get() == Py_None) Py_RETURN_NONE;
    Ref ts = column(row.get(), N.ts);
    if (!ts) return nullptr;
    int old = too_old(ts.get(), N.WORKING_REPORT_MAX_AGE_S);
    if (old < 0) return nullptr;
    if (old) Py_RETURN_NONE;

    // The errors int() can raise on a stored value. They mean an unreadable report and lead to
    // None; other errors are passed on.
    PyObject *const errors[] = {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError};
    Ref status_v = column(row.get(), N.planning_status);
    if (!status_v) return nullptr;
    long long status = 0, paused = 0;
    int rc = to_int(status_v.get(), &status, errors, 3);
    if (rc <= 0) {
        if (rc < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref paused_v = column(row.get(), N.planning_paused);
    if (!paused_v) return nullptr;
    // A NULL paused flag leaves `paused` at 0, so an absent flag counts as not paused, whereas an
    // unreadable one makes the whole phase None.
    if (paused_v.get() != Py_None) {
        rc = to_int(paused_v.get(), &paused, errors, 3);
        if (rc <= 0) {
            if (rc < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    switch (policy::job_phase(status, paused)) {
        case policy::Phase::working: return Py_NewRef(N.working);
        case policy::Phase::parked: return Py_NewRef(N.parked);
        case policy::Phase::none: break;
    }
    Py_RETURN_NONE;
}

TB_FASTCALL(svc_progress_is_fresh) {
    static const char *const params[] = {"within_s"};
    PyObject *a[1];
    if (bind_args("RecorderService._progress_is_fresh", true, args, nargs, kwnames, params, 1, 0, a) < 0)
        return nullptr;
    if (init_texts() < 0) return nullptr;
    PyObject *within = a[0] ? a[0] : g_fresh_default;
    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    Ref now = wall_now();
    if (!now) return nullptr;
    Ref since = sub(now.get(), within);
    if (!since) return nullptr;
    Ref params_t(PyTuple_Pack(2, serial.get(), since.get()));
    if (!params_t) return nullptr;
    Ref rows = query(self, T.fresh_sql, params_t.get());
    if (!rows) return nullptr;
    Ref row = first_row(rows);
    if (!row) return nullptr;
    if (row.get() == Py_None) Py_RETURN_FALSE;
    Ref n = column(row.get(), N.n);
    if (!n) return nullptr;
    // A count of None or 0 ends here as False, as `int(n or 0) > 0` would, so the conversion below
    // does not meet None.
    int nonzero = truth(n.get());
    if (nonzero < 0) return nullptr;
    if (!nonzero) Py_RETURN_FALSE;
    Ref count(PyNumber_Long(n.get()));
    if (!count) return nullptr;
    Ref zero(PyLong_FromLong(0));
    return zero ? PyObject_RichCompare(count.get(), zero.get(), Py_GT) : nullptr;
}

// Asks for job progress if a job is working or parked and no recent progress is stored. The tests
// that need no storage query come first; the phase and freshness tests, which each query the
// storage, follow, and the robot is asked last.
TB_FASTCALL(svc_progress_once) {
    if (bind_none("RecorderService.progress_once", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;
    Ref transport = call_method(self, N._transport);
    if (!transport) return nullptr;
    int has_serial = field_truth(self, N._serial);
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_FALSE;
    int has = has_op(transport.get(), N.fetch_plan_feedback);
    if (has < 0) return nullptr;
    if (!has) Py_RETURN_FALSE;
    Ref session = session_of(self);
    if (!session) return nullptr;
    if (session.get() == Py_None) Py_RETURN_FALSE;
    Ref phase = call_method(self, N._job_phase);
    if (!phase) return nullptr;
    if (phase.get() == Py_None) Py_RETURN_FALSE;
    int working = PyObject_RichCompareBool(phase.get(), N.working, Py_EQ);
    if (working < 0) return nullptr;
    // A parked job has its own freshness window, so the two states can be polled at different
    // rates although the loop wakes at one interval.
    Ref window = global(working ? N.PROGRESS_FRESH_S : N.PARKED_PROGRESS_FRESH_S);
    if (!window) return nullptr;
    Ref fresh = call_method(self, N._progress_is_fresh, {window.get()}, T.kw_within);
    int is_fresh = fresh ? truth(fresh.get()) : -1;
    if (is_fresh < 0) return nullptr;
    if (is_fresh) Py_RETURN_FALSE;
    // release() hands the reference to the caller; on an error it is null with the exception still
    // pending, which is what a method must return.
    return call_method(self, N._store_progress, {session.get(), transport.get()}).release();
}

// Asks for job progress and stores it for the session given by the caller, with no freshness test
// of its own. Both `progress_once` and `_saver_tick` use it after applying their own timing rules,
// and the latter moves its time mark just when the result is True.
TB_FASTCALL(svc_store_progress) {
    static const char *const params[] = {"session", "transport"};
    PyObject *a[2];
    if (bind_args("RecorderService._store_progress", true, args, nargs, kwnames, params, 2, 2, a) < 0)
        return nullptr;
    if (init_texts() < 0) return nullptr;
    Ref message_cls = message_type();
    if (!message_cls) return nullptr;
    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    Ref answer = call_method(a[1], N.fetch_plan_feedback, {serial.get()});
    if (!answer) {
        if (!pending_is_exception()) return nullptr;
        Caught caught;
        if (log_at(N.warning, "could not ask the robot for job progress: %s", {caught.exc()}) < 0)
            return nullptr;
        Py_RETURN_FALSE;
    }
    int usable = nonempty_dict(answer.get());
    if (usable < 0) return nullptr;
    if (!usable) Py_RETURN_FALSE;
    if (!(serial = attr(self, N._serial))) return nullptr;
    Ref message = build_message(message_cls.get(), serial.get(), "plan_feedback", answer.get());
    if (!message) return nullptr;
    Ref storage = attr(self, N._storage);
    // The session comes from the argument and not from the recorder, so the sample goes to the
    // session the caller checked, even if the recorder has been cleared during the request.
    if (!storage || !call_method(storage.get(), N.add, {message.get(), a[0]})) return nullptr;
    if (bump(self, N._progress_reads) < 0) return nullptr;
    Py_RETURN_TRUE;
}

TB_FASTCALL(svc_progress_loop) {
    if (bind_none("RecorderService._progress_loop", nargs, kwnames) < 0) return nullptr;
    // Makes no passes while data saver is on, because saver_tick then reads progress at its own
    // slower schedule.
    return session_loop(self, N._progress_thread, N.PROGRESS_EVERY_S, true,
                        [](PyObject *s) { return call_method(s, N.progress_once); }, "progress loop failed");
}

// ---------------------------------------------------------------------------
// Keep-active signals.

TB_FASTCALL(svc_keep_active_once) {
    if (bind_none("RecorderService.keep_active_once", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;  // bump() below adds T.one
    Ref transport = call_method(self, N._transport);
    if (!transport) return nullptr;
    int has_serial = field_truth(self, N._serial);
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_FALSE;
    int has = has_op(transport.get(), N.keep_app_active);
    if (has < 0) return nullptr;
    if (!has) Py_RETURN_FALSE;
    // Tested here and not by session_loop, which is told not to skip, so a direct call of
    // `keep_active_once` respects data saver too.
    int saver = op_truth(self, N._saver_on);
    if (saver < 0) return nullptr;
    if (saver) Py_RETURN_FALSE;

    Ref module = global(N.keep_active);
    if (!module) return nullptr;
    Ref job_running = attr(module.get(), N.job_running);
    if (!job_running) return nullptr;
    Ref storage = attr(self, N._storage);
    if (!storage) return nullptr;
    // The bound query method is passed on, so `job_running` can look up the job state in this
    // service's storage without knowing the service.
    Ref query_op = attr(storage.get(), N.query);
    if (!query_op) return nullptr;
    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    Ref max_age = global(N.WORKING_REPORT_MAX_AGE_S);
    if (!max_age) return nullptr;
    // Uses the same age limit as `_job_phase`, so both judge an old working report by one setting.
    Ref running = call(job_running.get(), {query_op.get(), serial.get(), max_age.get()});
    int job = running ? truth(running.get()) : -1;
    if (job < 0) return nullptr;
    if (!job) Py_RETURN_FALSE;

    if (!(serial = attr(self, N._serial))) return nullptr;
    // The signal's return value is not examined: a call that does not raise counts as sent. A
    // failure is logged at debug level and gives False, and the next pass tries again.
    if (!call_method(transport.get(), N.keep_app_active, {serial.get()})) {
        if (!pending_is_exception()) return nullptr;
        Caught caught;
        if (!(serial = attr(self, N._serial))) return nullptr;
        if (log_at(N.debug, "could not tell %s an app is active: %s", {serial.get(), caught.exc()}) < 0)
            return nullptr;
        Py_RETURN_FALSE;
    }
    if (bump(self, N._active_signals) < 0) return nullptr;
    Py_RETURN_TRUE;
}

TB_FASTCALL(svc_keep_active_loop) {
    if (bind_none("RecorderService._keep_active_loop", nargs, kwnames) < 0) return nullptr;
    return session_loop(self, N._active_thread, N.KEEP_ACTIVE_EVERY_S, false,
                        [](PyObject *s) { return call_method(s, N.keep_active_once); },
                        "stay-active loop failed");
}

// ---------------------------------------------------------------------------
// Wi-Fi polling.

TB_FASTCALL(svc_wifi_once) {
    if (bind_none("RecorderService.wifi_once", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;
    Ref transport = call_method(self, N._transport);
    if (!transport) return nullptr;
    int has_serial = field_truth(self, N._serial);
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_FALSE;
    // Fetched before the robot is asked and kept for the stamp at the end, so there is no request
    // when nobody would receive the details.
    Ref recorder = attr(self, N._recorder);
    if (!recorder) return nullptr;
    if (recorder.get() == Py_None) Py_RETURN_FALSE;
    int has = has_op(transport.get(), N.fetch_wifi);
    if (has < 0) return nullptr;
    if (!has) Py_RETURN_FALSE;

    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    Ref details = call_method(transport.get(), N.fetch_wifi, {serial.get()});
    if (!details) {
        if (!pending_is_exception()) return nullptr;
        Caught caught;
        if (log_at(N.debug, "no Wi-Fi details from the robot: %s", {caught.exc()}) < 0) return nullptr;
        Py_RETURN_FALSE;
    }
    if (!PyDict_Check(details.get())) Py_RETURN_FALSE;
    Ref name = dict_get(details.get(), N.name);
    int named = name ? truth(name.get()) : -1;
    if (named < 0) return nullptr;
    // Details without a network name are treated as no details: neither the time nor the session
    // is touched, so the earlier time goes on ageing.
    if (!named) Py_RETURN_FALSE;

    Ref now = wall_now();
    // Moving this time forward keeps wifi_pass polling. If answers stop for longer than
    // WIFI_KNOWN_S, the passes skip the request until something sets the time again, as
    // `_snapshot_once` does.
    if (!now || set_attr(self, N._wifi_seen_at, now.get()) < 0) return nullptr;
    // The recorder checked above gets the details: a stop on another thread
    // may have cleared the field meanwhile.
    if (!call_method(recorder.get(), N.stamp_wifi, {details.get()})) return nullptr;
    Py_RETURN_TRUE;
}

namespace {

// One pass of the Wi-Fi loop after its wait: the skip tests in their order,
// then the poll. Errors are left to the loop's guard.
Ref wifi_pass(PyObject *self) {
    int saver = op_truth(self, N._saver_on);
    if (saver < 0) return Ref();
    // A skipped pass returns None and not an empty Ref, since an empty one tells the guard that
    // the pass raised.
    if (saver) return Ref::borrow(Py_None);
    Ref now = wall_now();
    if (!now) return Ref();
    Ref seen = attr(self, N._wifi_seen_at);
    if (!seen) return Ref();
    Ref age = sub(now.get(), seen.get());
    if (!age) return Ref();
    Ref known = global(N.WIFI_KNOWN_S);
    if (!known) return Ref();
    // With a limit of 3600.0, details seen 4000.0 seconds ago stop the pass here, while details
    // seen 3600.0 seconds ago still allow it.
    int stale = PyObject_RichCompareBool(age.get(), known.get(), Py_GT);
    if (stale < 0) return Ref();
    if (stale) return Ref::borrow(Py_None);
    Ref phase = call_method(self, N._job_phase);
    if (!phase) return Ref();
    // A phase of None also differs from `working`, so an unknown phase skips the poll just as a
    // parked job does.
    int other = PyObject_RichCompareBool(phase.get(), N.working, Py_NE);
    if (other < 0) return Ref();
    if (other) return Ref::borrow(Py_None);
    return call_method(self, N.wifi_once);
}

}  // namespace

TB_FASTCALL(svc_wifi_loop) {
    if (bind_none("RecorderService._wifi_loop", nargs, kwnames) < 0) return nullptr;
    // The saver test is part of the guarded pass, with the other skip tests.
    return session_loop(self, N._wifi_thread, N.WIFI_WORKING_EVERY_S, false, wifi_pass, "Wi-Fi loop failed");
}

// ---------------------------------------------------------------------------
// Data saver mode.

TB_FASTCALL(svc_robot_awake) {
    // Judges by the newest heartbeat: it must be recent enough and carry a working state that
    // policy::awake accepts. No heartbeat, an old one or an unreadable state gives False, and
    // saver_tick then leaves the robot alone.
    if (bind_none("RecorderService._robot_awake", nargs, kwnames) < 0) return nullptr;
    if (init_texts() < 0) return nullptr;
    Ref rows = query_by_serial(self, T.heartbeat_sql);
    if (!rows) return nullptr;
    Ref row = first_row(rows);
    if (!row) return nullptr;
    if (row.get() == Py_None) Py_RETURN_FALSE;
    Ref ts = column(row.get(), N.ts);
    if (!ts) return nullptr;
    int old = too_old(ts.get(), N.HEARTBEAT_MAX_AGE_S);
    if (old < 0) return nullptr;
    if (old) Py_RETURN_FALSE;
    Ref state = column(row.get(), N.hb_working_state);
    if (!state) return nullptr;
    int given = truth(state.get());
    if (given < 0) return nullptr;
    if (!given) Py_RETURN_FALSE;  // empty or None counts as 0
    // OverflowError is not in this list, unlike in `_job_phase`, so an infinite value raises here
    // instead of counting as not awake.
    PyObject *const errors[] = {PyExc_TypeError, PyExc_ValueError};
    long long hb = 0;
    int rc = to_int(state.get(), &hb, errors, 2);
    if (rc < 0) return nullptr;
    // When the conversion failed, rc is 0 and the result is False without `hb` being consulted.
    return PyBool_FromLong(rc && policy::awake(hb));
}

namespace {

// `now - last >= every`, evaluated as Python would:
// 1, 0, -1 on error.
int elapsed_at_least(PyObject *now, PyObject *last, PyObject *every) {
    // Exact floats are compared in C; an integer or another type in any of the three places falls
    // back to Python's own arithmetic.
    if (PyFloat_CheckExact(now) && PyFloat_CheckExact(last) && PyFloat_CheckExact(every))
        return policy::reading_due(PyFloat_AS_DOUBLE(now), PyFloat_AS_DOUBLE(last), PyFloat_AS_DOUBLE(every));
    Ref since = sub(now, last);
    // A gap equal to the interval is due: now 1300.0, last 1000.0 and every 300 give `300.0 >=
    // 300`, which is true.
    return since ? PyObject_RichCompareBool(since.get(), every, Py_GE) : -1;
}

// `now - last < every`, evaluated as Python would: 1, 0, -1 on error.
int elapsed_below(PyObject *now, PyObject *last, PyObject *every) {
    if (PyFloat_CheckExact(now) && PyFloat_CheckExact(last) && PyFloat_CheckExact(every))
        return policy::reading_held_back(PyFloat_AS_DOUBLE(now), PyFloat_AS_DOUBLE(last),
                                         PyFloat_AS_DOUBLE(every));
    Ref since = sub(now, last);
    // The strict comparison means that a gap equal to the interval is no longer held back.
    return since ? PyObject_RichCompareBool(since.get(), every, Py_LT) : -1;
}

// One step of data saver mode. It first brings the live stream in line with the mode, then, while
// the mode is on and the robot is awake, takes a status snapshot and a progress reading when each
// is due. Both keep their own time marks, which move after a successful store, so a failed reading
// is tried again at the next tick.
PyObject *saver_tick(PyObject *self, PyObject *now_arg) {
    Ref transport = call_method(self, N._transport);
    if (!transport) return nullptr;
    if (transport.get() == Py_None) Py_RETURN_NONE;
    // One time serves the whole tick: it is used in both due tests and becomes the new mark, so
    // the length of a request does not shift the schedule.
    Ref now = now_arg == Py_None ? wall_now() : Ref::borrow(now_arg);
    if (!now) return nullptr;
    Ref saver = call_method(self, N._saver_on);
    if (!saver) return nullptr;
    int saver_on = truth(saver.get());
    if (saver_on < 0) return nullptr;

    // Stream switch: off while the saver is on, on otherwise.
    Ref set_stream;
    int has = attr_opt(transport.get(), N.set_stream, set_stream);
    if (has < 0) return nullptr;
    if (has) {
        Ref streaming;
        int known = attr_opt(transport.get(), N.streaming, streaming);
        if (known < 0) return nullptr;
        // A transport that cannot tell its stream state is assumed to be in the wanted one, the
        // opposite of the saver, so the comparison below fails and no switch is made.
        int is_on = known ? truth(streaming.get()) : !saver_on;
        if (is_on < 0) return nullptr;
        // Stream and saver should be opposites, so equal values call for a switch. Saver on and
        // stream on gives set_stream(False); both off gives set_stream(True); saver on and stream
        // off needs no call.
        int same = PyObject_RichCompareBool(is_on ? Py_True : Py_False, saver.get(), Py_EQ);
        if (same < 0) return nullptr;
        if (same && !call_method(transport.get(), N.set_stream, {saver_on ? Py_False : Py_True}))
            return nullptr;
    }

    // Placed after the stream switch so that a tick with the saver off can turn the stream on
    // again.
    if (!saver_on) Py_RETURN_NONE;
    int has_serial = field_truth(self, N._serial);
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_NONE;
    int awake = op_truth(self, N._robot_awake);
    if (awake < 0) return nullptr;
    if (!awake) Py_RETURN_NONE;
    // Read before the snapshot, so both the interval and the progress test below go by the phase
    // known at the start of the tick.
    Ref phase = call_method(self, N._job_phase);
    if (!phase) return nullptr;
    int working = PyObject_RichCompareBool(phase.get(), N.working, Py_EQ);
    if (working < 0) return nullptr;
    Ref every = global(working ? N.SAVER_WORKING_EVERY_S : N.SAVER_AWAKE_EVERY_S);
    if (!every) return nullptr;

    Ref last = attr(self, N._saver_last_reading);
    if (!last) return nullptr;
    int due = elapsed_at_least(now.get(), last.get(), every.get());
    if (due < 0) return nullptr;
    if (due) {
        // Called without arguments, so unlike the follow-up burst this reading includes the Wi-Fi
        // details.
        int stored = op_truth(self, N._snapshot_once);
        if (stored < 0) return nullptr;
        if (stored && set_attr(self, N._saver_last_reading, now.get()) < 0) return nullptr;
    }

    // Without a current job there is no progress to ask for; a parked job still gets its reading.
    if (phase.get() == Py_None) Py_RETURN_NONE;
    Ref last_progress = attr(self, N._saver_last_progress);
    if (!last_progress) return nullptr;
    Ref progress_every = global(N.SAVER_PROGRESS_EVERY_S);
    if (!progress_every) return nullptr;
    int held_back = elapsed_below(now.get(), last_progress.get(), progress_every.get());
    if (held_back < 0) return nullptr;
    if (held_back) Py_RETURN_NONE;

    Ref recorder = attr(self, N._recorder);
    if (!recorder) return nullptr;
    int has_recorder = truth(recorder.get());
    if (has_recorder < 0) return nullptr;
    Ref session = has_recorder ? attr(recorder.get(), N.session_id) : Ref::borrow(Py_None);
    if (!session) return nullptr;
    if (session.get() == Py_None) Py_RETURN_NONE;
    Ref stored = call_method(self, N._store_progress, {session.get(), transport.get()});
    int ok = stored ? truth(stored.get()) : -1;
    if (ok < 0) return nullptr;
    // The mark stays where it was when nothing was stored, so the next tick finds the reading
    // still due.
    if (ok && set_attr(self, N._saver_last_progress, now.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

TB_FASTCALL(svc_saver_tick) {
    static const char *const params[] = {"now"};
    PyObject *a[1];
    if (bind_args("RecorderService._saver_tick", true, args, nargs, kwnames, params, 1, 0, a) < 0)
        return nullptr;
    // A missing `now` becomes None, which saver_tick replaces with the current time; the loop
    // calls it that way, and a caller can pass a time of its own.
    return saver_tick(self, a[0] ? a[0] : Py_None);
}

TB_FASTCALL(svc_saver_loop) {
    if (bind_none("RecorderService._saver_loop", nargs, kwnames) < 0) return nullptr;
    // session_loop must not skip while the saver is on, as that is when the readings are made;
    // ticks with the saver off are needed too, to restore the stream.
    return session_loop(self, N._saver_thread, N.SAVER_TICK_S, false,
                        [](PyObject *s) { return call_method(s, N._saver_tick); }, "data saver failed");
}

}  // namespace tb
