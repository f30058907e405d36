// The follow-up burst: extra snapshots at FOLLOW_UP_AT_S after a host's request, ended as soon
// as the job flags stored for the robot differ from what they were at the request.
#include "loops.hpp"
#include "names.hpp"
#include "store.hpp"

namespace tb {

namespace {

const Text kFlagsSql{
    "SELECT planning_status, planning_paused, working_state, recharging_status FROM samples "
    "WHERE serial IS ? AND kind = 'device_msg' AND planning_status IS NOT NULL ORDER BY ts DESC LIMIT 1"};
const Text kWorkingState{"working_state"};
const Text kRechargingStatus{"recharging_status"};
const Text kThreadName{"follow-up"};
const Constant kAt{"FOLLOW_UP_AT_S", {3.0, 8.0, 15.0, 30.0, 60.0}};
const Text kReadFailed{"follow-up status read failed"};
const Text kIsSet{"is_set"};
const Text kClear{"clear"};
const Text kFlush{"flush"};
const Keywords kWifi{"wifi"};

PyObject *job_flags(const Call &call) {
    Ref row = store::newest_row(call.self, kFlagsSql);
    if (!row || row.is_none()) return row.release();
    Ref status = store::column(row.get(), id::planning_status);
    if (!status) return nullptr;
    Ref paused = store::column(row.get(), id::planning_paused);
    if (!paused) return nullptr;
    Ref working = store::column(row.get(), kWorkingState);
    if (!working) return nullptr;
    Ref recharging = store::column(row.get(), kRechargingStatus);
    if (!recharging) return nullptr;
    return tuple({status.get(), paused.get(), working.get(), recharging.get()}).release();
}

PyObject *job_flags_moved(const Call &call, Params<"before"> params) {
    Ref flags = self_call(call.self, op::_job_flags);
    if (!flags) return nullptr;
    if (flags.is_none()) Py_RETURN_FALSE;
    return PyObject_RichCompare(flags.get(), params["before"], Py_NE);
}

PyObject *follow_up(const Call &call) {
    PyObject *self = call.self;
    int has_serial = field_truth(self, id::_serial);
    if (has_serial <= 0) return has_serial < 0 ? nullptr : Py_NewRef(Py_False);
    int on = running(self);
    if (on <= 0) return on < 0 ? nullptr : Py_NewRef(Py_False);
    Ref baseline = self_call(self, op::_job_flags);
    if (!baseline) return nullptr;

    Held held(self);
    if (!held.ok()) return nullptr;
    Ref now = mono_now();
    if (!now || set_field(self, id::_follow_from, now.get()) < 0 ||
        set_field(self, id::_follow_before, baseline.get()) < 0)
        return nullptr;
    Ref current = field(self, id::_follow_thread);
    if (!current) return nullptr;
    Ref wake = field(self, id::_follow_wake);
    if (!wake) return nullptr;
    if (!current.is_none()) {
        if (!call_method(wake.get(), id::set) || held.release() < 0) return nullptr;
        Py_RETURN_TRUE;
    }
    if (!call_method(wake.get(), kClear)) return nullptr;
    Ref target = attr(self, op::_follow_loop);
    if (!target) return nullptr;
    Ref stop = field(self, id::_snapshot_stop);
    if (!stop) return nullptr;
    Ref thread_args = tuple({stop.get()});
    if (!thread_args || start_thread(self, id::_follow_thread, target.get(), kThreadName, thread_args.get()) < 0 ||
        held.release() < 0)
        return nullptr;
    Py_RETURN_TRUE;
}

// Logs the pending `Exception` of a snapshot attempt or a flags read at debug level, with its
// traceback; -1 when the pending error is no `Exception` (it stays pending).
int read_failed(const Call &call) {
    if (!pending_is_exception()) return -1;
    Caught caught(call.op);
    return log(id::debug, kReadFailed, {}, true);
}

// Truth of `event.is_set()`: 1, 0 or -1.
int is_set(PyObject *event) { return truth(call_method(event, kIsSet)); }

// The burst itself. Returns None once it has released the slot, or nullptr on an error that
// ends the thread, the slot possibly still held.
PyObject *burst(const Call &call, PyObject *stop) {
    PyObject *self = call.self;
    Py_ssize_t attempts = 0;
    Ref started, before;
    for (;;) {
        // Take notice of a request: its time and baseline.
        {
            Held held(self);
            if (!held.ok()) return nullptr;
            Ref wake = field(self, id::_follow_wake);
            if (!wake) return nullptr;
            int woke = is_set(wake.get());
            if (woke < 0) return nullptr;
            if (woke) {
                if (!call_method(wake.get(), kClear)) return nullptr;
                attempts = 0;
            }
            if (!(started = field(self, id::_follow_from)) || !(before = field(self, id::_follow_before)) ||
                held.release() < 0)
                return nullptr;
        }

        // Compare the stored flags with the baseline, without the lock; a failing read counts
        // as "not moved".
        int moved = 0;
        if (attempts > 0) {
            moved = self_call_truth(self, op::_job_flags_moved, {before.get()});
            if (moved < 0) {
                if (read_failed(call) < 0) return nullptr;
                moved = 0;
            }
        }

        // Decide, under the lock, whether the burst is done.
        {
            Held held(self);
            if (!held.ok()) return nullptr;
            int done = moved;
            if (!done) {
                Ref at = global(kAt);
                if (!at) return nullptr;
                Py_ssize_t count = PyObject_Length(at.get());
                if (count < 0) return nullptr;
                done = attempts >= count;
            }
            if (!done && (done = is_set(stop)) < 0) return nullptr;
            if (!done) {
                int on = running(self);
                if (on < 0) return nullptr;
                done = !on;
            }
            if (done) {
                Ref wake = field(self, id::_follow_wake);
                if (!wake) return nullptr;
                int woke = is_set(wake.get());
                if (woke < 0) return nullptr;
                if (!woke) {
                    if (set_field(self, id::_follow_thread, Py_None) < 0 || held.release() < 0) return nullptr;
                    Py_RETURN_NONE;
                }
                if (held.release() < 0) return nullptr;
                continue;
            }
            if (held.release() < 0) return nullptr;
        }

        // Wait for the attempt's due time, unless a request comes first.
        Ref at = global(kAt);
        if (!at) return nullptr;
        Ref index(PyLong_FromSsize_t(attempts));
        if (!index) return nullptr;
        Ref offset(PyObject_GetItem(at.get(), index.get()));
        if (!offset) return nullptr;
        Ref due(PyNumber_Add(started.get(), offset.get()));
        if (!due) return nullptr;
        Ref now = mono_now();
        if (!now) return nullptr;
        Ref delay = sub(due.get(), now.get());
        if (!delay) return nullptr;
        Ref zero(PyLong_FromLong(0));
        int positive = zero ? order(delay.get(), Py_GT, zero.get()) : -1;
        if (positive < 0) return nullptr;
        if (positive) {
            Ref wake = field(self, id::_follow_wake);
            if (!wake) return nullptr;
            int woke = truth(call_method(wake.get(), id::wait, {delay.get()}));
            if (woke < 0) return nullptr;
            if (woke) continue;
        }
        int stopped = is_set(stop);
        if (stopped < 0) return nullptr;
        if (stopped) continue;

        // One attempt: a snapshot without Wi-Fi details, flushed when one was stored.
        int stored = self_call_truth(self, op::_snapshot_once, Args({Py_False}, kWifi));
        if (stored > 0) {
            Ref storage = field(self, id::_storage);
            if (!storage || !call_method(storage.get(), kFlush)) stored = -1;
        }
        if (stored < 0 && read_failed(call) < 0) return nullptr;
        ++attempts;
    }
}

PyObject *follow_loop(const Call &call, Params<"stop"> params) {
    if (PyObject *result = burst(call, params["stop"])) return result;
    // The burst ended on an error: free the slot if it still holds this thread, so that the
    // next request starts a new burst, and pass the error on.
    Caught caught(call.op, false);
    {
        Held held(call.self);
        if (!held.ok()) return nullptr;
        int mine = loops::holds_current(call.self, id::_follow_thread);
        if (mine < 0 || (mine && set_field(call.self, id::_follow_thread, Py_None) < 0)) return nullptr;
        if (held.release() < 0) return nullptr;
    }
    caught.raise_again();
    return nullptr;
}

const Row kRows[] = {
    kAt,
    method<job_flags>(op::_job_flags, "The newest stored job flags, or None."),
    method<follow_up>(op::follow_up, "Ask for a short burst of extra status snapshots."),
    method<follow_loop>(op::_follow_loop, "Body of the follow-up thread."),
    method<job_flags_moved>(op::_job_flags_moved, "Whether the stored job flags differ from before."),
};

}  // namespace

const Area follow_up_area{kRows};

}  // namespace tb
