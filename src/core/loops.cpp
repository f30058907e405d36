// The helpers of loops.hpp.
#include "loops.hpp"

#include "names.hpp"

namespace tb::loops {

namespace {

const Text kCurrentThread{"current_thread"};
const Keywords kMessageKeywords{"topic", "ts", "data", "raw"};

}  // namespace

int wait_stop(PyObject *self, PyObject *timeout) {
    Ref event = field(self, id::_snapshot_stop);
    return event ? truth(call_method(event.get(), id::wait, {timeout})) : -1;
}

namespace {

// `holder is threading.current_thread()`, the field read before the thread is asked for.
int is_current(PyObject *holder) {
    Ref threading = global(id::threading);
    if (!threading) return -1;
    // Identity is compared while `me` still holds its reference, so the address cannot have been
    // reused by another object.
    Ref me = call_method(threading.get(), kCurrentThread);
    return me ? holder == me.get() : -1;
}

}  // namespace

int replaced(PyObject *self, const Text &thread_field) {
    Ref holder = field(self, thread_field);
    if (!holder) return -1;
    // An empty field does not count as replaced, so clearing it does not end a loop; only another
    // thread in it does. holds_current has no such case: None is simply not the current thread and
    // gives 0.
    if (holder.is_none()) return 0;
    int mine = is_current(holder.get());
    return mine < 0 ? -1 : !mine;
}

int holds_current(PyObject *self, const Text &thread_field) {
    Ref holder = field(self, thread_field);
    return holder ? is_current(holder.get()) : -1;
}

int guarded(const Call &call, Pass pass, const Text &failed) {
    // Only a null result counts as failure; a pass that returns False has succeeded. Errors
    // outside Exception, such as SystemExit, stay pending and end the loop through run.
    if (pass(call)) return 0;
    if (!pending_is_exception()) return -1;
    Caught caught(call.op);
    return log_exception(failed);
}

PyObject *run(const Call &call, const Loop &loop) {
    PyObject *self = call.self;
    for (;;) {
        Ref event = field(self, id::_snapshot_stop);
        if (!event) return nullptr;
        Ref timeout = global(loop.interval);
        if (!timeout) return nullptr;
        // The wait comes before the pass, so the first pass runs one interval after the thread
        // starts. The checks below follow the wait because the session may have ended or been
        // replaced during it.
        int set = truth(call_method(event.get(), id::wait, {timeout.get()}));
        if (set < 0) return nullptr;
        if (set) Py_RETURN_NONE;
        int newer = replaced(self, loop.thread_field);
        if (newer < 0) return nullptr;
        if (newer) Py_RETURN_NONE;
        int on = running(self);
        if (on < 0) return nullptr;
        if (!on) Py_RETURN_NONE;
        if (loop.skip_while_saver) {
            int saver = self_call_truth(self, op::_saver_on);
            if (saver < 0) return nullptr;
            // Goes back to the wait, so data saver mode costs one check per interval and not a
            // busy loop.
            if (saver) continue;
        }
        if (guarded(call, loop.pass, loop.failed) < 0) return nullptr;
    }
}

int ready(PyObject *self, const Text &op, Ref &link, Ref *recorder) {
    // `link` is filled before the other tests, so it can be set even when the result is 0; callers
    // must go by the result.
    link = self_call(self, op::_transport);
    if (!link) return -1;
    int serial = field_truth(self, id::_serial);
    if (serial <= 0) return serial;
    if (recorder) {
        *recorder = field(self, id::_recorder);
        if (!*recorder) return -1;
        if (recorder->is_none()) return 0;
    }
    return has_attr(link.get(), op);
}

int ask(const Call &call, PyObject *link, const Text &op, const Complaint &complaint, Ref &answer) {
    Ref serial = field(call.self, id::_serial);
    if (!serial) return -1;
    answer = call_method(link, op, {serial.get()});
    // Any object counts as an answer here, None included; usable() is the separate test of its
    // content.
    if (answer) return 1;
    if (!pending_is_exception()) return -1;
    Caught caught(call.op);
    if (complaint.with_serial) {
        // The serial is read again for the log, so the line names the one held after the failure.
        // A failure while logging turns the result from 0 into -1.
        Ref again = field(call.self, id::_serial);
        if (!again || log(complaint.level, complaint.text, {again.get(), caught.exc()}) < 0) return -1;
    } else if (log(complaint.level, complaint.text, {caught.exc()}) < 0) {
        return -1;
    }
    return 0;
}

// The type test comes first, so an answer that is no dictionary gives 0 without its truth value
// being asked.
int usable(PyObject *answer) { return PyDict_Check(answer) ? truth(answer) : 0; }

Ref session_of(PyObject *self) {
    Ref recorder = field(self, id::_recorder);
    // Passes on either the null Ref of a failed read or None, so callers must tell the two apart.
    if (!recorder || recorder.is_none()) return recorder;
    return attr(recorder.get(), id::session_id);
}

Ref message(PyObject *self, PyObject *message_type, const Text &name, PyObject *data) {
    Ref serial = field(self, id::_serial);
    if (!serial) return Ref();
    // %S applies str() to the serial, so it need not be a string: serial 42 and name "x" give
    // "brenvik/42/device/x".
    Ref topic(PyUnicode_FromFormat("brenvik/%S/device/%U", serial.get(), name.get()));
    if (!topic) return Ref();
    Ref ts = wall_now();
    if (!ts) return Ref();
    return invoke(message_type, Args({topic.get(), ts.get(), data, Py_None}, kMessageKeywords));
}

}  // namespace tb::loops
