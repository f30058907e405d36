// Data saver mode: while the host's data saver says so, the robot's stream is switched off and
// a reduced schedule of snapshots and progress readings runs, only while the robot's newest
// heartbeat says it is awake.
#include "loops.hpp"
#include "names.hpp"
#include "policy.hpp"
#include "store.hpp"

namespace tb {

namespace {

// Runs a schedule that stands in for the live stream: a loop calls the tick, which first sets the
// stream switch and then passes a series of gates, each ending the tick quietly when closed.
// Behind them are two actions, a snapshot and a progress reading, each with its own interval and
// its own field for the last time. Such a field moves only when its action reports a true result,
// so an unsuccessful one stays due at the next tick.
const Text kHeartbeatSql{
    "SELECT ts, hb_working_state FROM samples WHERE serial IS ? AND kind = 'heart_beat' ORDER BY ts "
    "DESC LIMIT 1"};
const Text kHbWorkingState{"hb_working_state"};
const Text kSetStream{"set_stream"};
const Text kStreaming{"streaming"};
const Constant kInterval{"SAVER_TICK_S", 10.0};
// The tick picks between this interval and the next by job phase, and reads the chosen one from
// the module's namespace each time.
const Constant kWorkingEvery{"SAVER_WORKING_EVERY_S", 20.0};
const Constant kAwakeEvery{"SAVER_AWAKE_EVERY_S", 120.0};
const Constant kProgressEvery{"SAVER_PROGRESS_EVERY_S", 120.0};
const Constant kHeartbeatMaxAge{"HEARTBEAT_MAX_AGE_S", 120.0};
const Text kLoopFailed{"data saver failed"};

// Any doubt counts as asleep: no row, a row that is too old, an empty state or one that to_int()
// gives no number for all answer False. Only errors give null.
PyObject *robot_awake(const Call &call) {
    Ref row = store::newest_row(call.self, kHeartbeatSql);
    if (!row) return nullptr;
    if (row.is_none()) Py_RETURN_FALSE;
    int old = store::too_old(row.get(), kHeartbeatMaxAge);
    if (old != 0) return old < 0 ? nullptr : Py_NewRef(Py_False);
    Ref state = store::column(row.get(), kHbWorkingState);
    int given = truth(state);
    if (given <= 0) return given < 0 ? nullptr : Py_NewRef(Py_False);  // empty or None counts as 0
    long long working_state = 0;
    int rc = store::to_int(state.get(), working_state, false);
    if (rc < 0) return nullptr;
    // `rc` is 0 when there is no number, and policy::awake is then not asked.
    return PyBool_FromLong(rc && policy::awake(working_state));
}

// `now - last >= every`, as Python evaluates it: 1, 0 or -1.
int reading_due(PyObject *now, PyObject *last, PyObject *every) {
    // Exact floats are compared without creating Python objects; other types go through their own
    // operators. With `now` 130.0, `last` 100.0 and `every` 20.0 the answer is 1.
    if (PyFloat_CheckExact(now) && PyFloat_CheckExact(last) && PyFloat_CheckExact(every))
        return policy::reading_due(PyFloat_AS_DOUBLE(now), PyFloat_AS_DOUBLE(last), PyFloat_AS_DOUBLE(every));
    Ref since = sub(now, last);
    return since ? order(since.get(), Py_GE, every) : -1;
}

// `now - last < every`, as Python evaluates it: 1, 0 or -1.
int reading_held_back(PyObject *now, PyObject *last, PyObject *every) {
    // Not simply the negation of reading_due(): with a NaN both comparisons are false, so a
    // snapshot would not be due while a progress reading would not be held back.
    if (PyFloat_CheckExact(now) && PyFloat_CheckExact(last) && PyFloat_CheckExact(every))
        return policy::reading_held_back(PyFloat_AS_DOUBLE(now), PyFloat_AS_DOUBLE(last), PyFloat_AS_DOUBLE(every));
    Ref since = sub(now, last);
    return since ? order(since.get(), Py_LT, every) : -1;
}

// The stream switch: off while the saver is on, on otherwise; a link without `streaming`
// counts as already in the wanted state. 0, or -1 on error.
int switch_stream(PyObject *link, PyObject *saver, int saver_on) {
    // A link without `set_stream` has nothing to switch, which is no error.
    int switches = has_attr(link, kSetStream);
    if (switches <= 0) return switches;
    Ref streaming;
    int known = attr_opt(link, kStreaming, streaming);
    if (known < 0) return -1;
    int is_on = known ? truth(streaming.get()) : !saver_on;
    if (is_on < 0) return -1;
    // The stream should be the opposite of the saver, so equal values mean it must change:
    // streaming True with saver True calls `set_stream(False)`, while streaming False with saver
    // True does nothing.
    int same = equal(is_on ? Py_True : Py_False, saver);
    if (same <= 0) return same;
    return call_method(link, kSetStream, {saver_on ? Py_False : Py_True}) ? 0 : -1;
}

PyObject *saver_tick(const Call &call, Params<"now=None"> params) {
    PyObject *self = call.self, *given = params["now"];
    Ref link = self_call(self, op::_transport);
    // One return serves both cases: release() hands back null with the exception set, or None when
    // there is no link.
    if (!link || link.is_none()) return link.release();
    // One `now` serves both intervals and is the value stored in the last-time fields.
    Ref now = given == Py_None ? wall_now() : Ref::borrow(given);
    if (!now) return nullptr;
    Ref saver = self_call(self, op::_saver_on);
    int saver_on = truth(saver);
    // This comes before the test of `saver_on`, because a saver that has just been turned off must
    // still get the stream switched on again.
    if (saver_on < 0 || switch_stream(link.get(), saver.get(), saver_on) < 0) return nullptr;

    if (!saver_on) Py_RETURN_NONE;
    int has_serial = field_truth(self, id::_serial);
    if (has_serial <= 0) return has_serial < 0 ? nullptr : Py_NewRef(Py_None);
    int awake = self_call_truth(self, op::_robot_awake);
    if (awake <= 0) return awake < 0 ? nullptr : Py_NewRef(Py_None);
    Ref phase = self_call(self, op::_job_phase);
    if (!phase) return nullptr;
    int working = equal(phase.get(), id::working);
    if (working < 0) return nullptr;
    // A phase other than `working`, None included, takes the longer interval.
    Ref every = global(working ? kWorkingEvery : kAwakeEvery);
    if (!every) return nullptr;

    Ref last = field(self, id::_saver_last_reading);
    if (!last) return nullptr;
    // `_saver_last_reading` must hold a number, since subtracting None would raise TypeError. With
    // 100.0 stored and the 20.0 interval, a tick at 115.0 skips the snapshot and one at 125.0
    // takes it.
    int due = reading_due(now.get(), last.get(), every.get());
    if (due < 0) return nullptr;
    if (due) {
        int stored = self_call_truth(self, op::_snapshot_once);
        if (stored < 0 || (stored && set_field(self, id::_saver_last_reading, now.get()) < 0)) return nullptr;
    }

    // Without a job phase there is no progress to store, but the snapshot above has had its turn.
    if (phase.is_none()) Py_RETURN_NONE;
    Ref last_progress = field(self, id::_saver_last_progress);
    if (!last_progress) return nullptr;
    Ref progress_every = global(kProgressEvery);
    if (!progress_every) return nullptr;
    int held_back = reading_held_back(now.get(), last_progress.get(), progress_every.get());
    if (held_back != 0) return held_back < 0 ? nullptr : Py_NewRef(Py_None);

    Ref recorder = field(self, id::_recorder);
    int has_recorder = truth(recorder);
    if (has_recorder < 0) return nullptr;
    Ref session = has_recorder ? attr(recorder.get(), id::session_id) : Ref::borrow(Py_None);
    if (!session) return nullptr;
    // Progress is stored under a session id. Leaving here does not move `_saver_last_progress`, so
    // the reading stays due until a recorder supplies one.
    if (session.is_none()) Py_RETURN_NONE;
    int stored = self_call_truth(self, op::_store_progress, {session.get(), link.get()});
    if (stored < 0 || (stored && set_field(self, id::_saver_last_progress, now.get()) < 0)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *saver_loop(const Call &call) {
    // The lambda goes through self_call, so a tick replaced on the instance or its class is the
    // one that runs.
    return loops::run(call, {id::_saver_thread, kInterval, false,
                             [](const Call &c) { return self_call(c.self, op::_saver_tick); }, kLoopFailed});
}

const Row kRows[] = {
    kInterval,
    kWorkingEvery,
    kAwakeEvery,
    kProgressEvery,
    kHeartbeatMaxAge,
    method<robot_awake>(op::_robot_awake, "Whether the newest stored heartbeat says the robot is awake."),
    method<saver_tick>(op::_saver_tick, "One step of the data saver schedule."),
    method<saver_loop>(op::_saver_loop, "Body of the data saver thread."),
};

}  // namespace

const Area saver_area{kRows};

}  // namespace tb
