// The service object and its recording sessions: the fields made in their first values (the
// field table of names.hpp), starting and stopping a session, the recording body on its thread,
// and the small operations the other areas ask (`running`, `_transport`, `_saver_on`,
// `sign_in_refused`).
#include "names.hpp"
#include "operations.hpp"

namespace tb {

namespace {

// Keeps at most one live recording per service, on a thread of its own. A start builds a link with
// the stored factory, gives it to a new recorder, launches the recording body and then the helper
// loops; a stop signals those loops, stops the recorder and joins its thread. Both check and
// change the session fields under the service's lock, though stop lets go of it while it waits. A
// failure inside the recording ends up in the last-error fields, which the next start clears and
// the sign-in test reads. Functions report a Python error as a null reference or -1.
const Text kRun{"run"};
const Text kStream{"stream"};
const Text kStop{"stop"};  // the recorder's
const Text kIsAlive{"is_alive"};
const Text kJoin{"join"};
const Text kSleep{"sleep"};
const Text kAuthenticationError{"AuthenticationError"};
const Text kCouldNotBuild{"could not build transport"};
const Text kStoppedOnError{"recording stopped on error"};
const Text kStarted{"recording started (session %s)"};
const Text kStopped{"recording stopped"};
const Text kThreadRecorder{"recorder"};
const Text kThreadProgress{"progress"};
const Text kThreadWifi{"wifi"};
const Text kThreadKeepActive{"keep-active"};
const Text kThreadSaver{"datasaver"};
const Text kThreadSnapshots{"snapshots"};
// Names and values pair up by position, so this order must match the arguments that `start_locked`
// passes.
const Keywords kRecorderKeywords{"transport", "storage", "serial", "note", "idle_interval_s"};
const Keywords kTimeout{"timeout"};
const Number kSessionIdWaitS{2.0};
const Number kSessionIdPollS{0.02};

// `threading.<kind>()` through the module's `threading` global.
Ref make_sync(const Text &kind) {
    Ref threading = global(id::threading);
    if (!threading) return Ref();
    Ref cls = attr(threading.get(), kind);
    return cls ? invoke(cls.get()) : Ref();
}

// Records `exc` as the last error of the service: its text, then its class's name.
int record_error(PyObject *self, PyObject *exc) {
    Ref text(PyObject_Str(exc));
    if (!text || set_field(self, id::_last_error, text.get()) < 0) return -1;
    // Only the class's own name is kept, as text, so `sign_in_refused` can compare strings without
    // the class at hand; a subclass with another name would not match.
    Ref kind = attr((PyObject *) Py_TYPE(exc), id::dunder_name);
    return kind ? set_field(self, id::_last_error_kind, kind.get()) : -1;
}

// Creates the loop thread `target = self.<method>`, stores it in `thread_field` and starts it.
int start_loop(PyObject *self, const Op &method, const Text &name, const Text &thread_field) {
    Ref target = attr(self, method);
    return target ? start_thread(self, thread_field, target.get(), name) : -1;
}

// -- the fields ----------------------------------------------------------------------------

// The first value of a field, as TB_FIELDS gives it: a new reference, or nullptr.
template <Signature S, Signature P>
Ref first_value(Params<S> params, first::Argument<P>) {
    return Ref::borrow(params[P.text]);
}
// The type of the table entry picks the overload at compile time: an entry of 0.0 becomes a Python
// float, an entry of 0 a Python int.
Ref first_value(auto, first::None) { return Ref::borrow(Py_None); }
Ref first_value(auto, double value) { return number(value); }
Ref first_value(auto, int value) { return Ref(PyLong_FromLong(value)); }
// Calls a module global, or an attribute of it, without arguments. The call is made for each
// service, so mutable objects such as locks are not shared between services through the table.
Ref first_value(auto, first::New made) {
    Ref source = global(*made.global);
    if (source && made.attribute) source = attr(source.get(), *made.attribute);
    return source ? invoke(source.get()) : Ref();
}

PyObject *init(const Call &call, Params<"storage, transport_factory, serial=None, robot_host=None, snapshots=True, "
                                        "idle_interval_s=30.0, locate=None, data_saver=None">
                                     params) {
    using namespace first;
// Expanded once per entry of the table, in its order. The first value that cannot be made or
// stored ends the construction with the error pending and the earlier fields already set.
#define TB_SET_FIELD(n, first)                                                                                         \
    if (Ref value = first_value(params, first); !value || set_field(call.self, id::n, value.get()) < 0) return nullptr;
    TB_FIELDS(TB_SET_FIELD)
#undef TB_SET_FIELD
    Py_RETURN_NONE;
}

// -- the small operations ------------------------------------------------------------------

PyObject *running_(const Call &call) {
    // A thread that ended by itself stays in the field, so a thread being present does not mean a
    // recording is on; `is_alive` decides, and None means no thread was kept.
    Ref thread = field(call.self, id::_thread);
    if (!thread) return nullptr;
    if (thread.is_none()) Py_RETURN_FALSE;
    return call_method(thread.get(), kIsAlive).release();
}

// A live recording answers False before the error is looked at. Otherwise the last recorded class
// name decides, whether it came from the recording body or from a link that could not be built.
PyObject *sign_in_refused(const Call &call) {
    int on = running(call.self);
    if (on < 0) return nullptr;
    if (on) Py_RETURN_FALSE;
    Ref kind = field(call.self, id::_last_error_kind);
    // With no error recorded the field holds None, which compares unequal to the name and gives
    // False.
    return kind ? PyObject_RichCompare(kind.get(), kAuthenticationError, Py_EQ) : nullptr;
}

// The recorder stays in its field when a recording ends by itself, so its link can still be
// returned here after the thread has finished.
PyObject *transport(const Call &call) {
    Ref recorder = field(call.self, id::_recorder);
    int has = truth(recorder);
    if (has < 0) return nullptr;
    if (!has) Py_RETURN_NONE;
    return attr_or_none(recorder.get(), id::transport).release();
}

PyObject *saver_on(const Call &call) {
    Ref saver = field(call.self, id::_data_saver);
    if (!saver) return nullptr;
    if (saver.is_none()) Py_RETURN_FALSE;
    // The callable is asked anew each time and nothing is cached. A failing call and a failing
    // truth test both arrive as -1.
    int on = truth(invoke(saver.get()));
    if (on < 0) {
        if (!pending_is_exception()) return nullptr;
        PyErr_Clear();  // a failing data saver counts as data saver mode off
        Py_RETURN_FALSE;
    }
    return PyBool_FromLong(on);
}

// -- a session -----------------------------------------------------------------------------

// The recording body of one session: the function `run` that `start` makes around the
// service and the new recorder (its `self` is the tuple `(service, recorder)`).
PyObject *recording_body(const Call &call) {
    // Both pointers are borrowed from the closure tuple, which keeps the service and the recorder
    // alive as long as the function exists.
    PyObject *self = PyTuple_GET_ITEM(call.self, 0);
    PyObject *recorder = PyTuple_GET_ITEM(call.self, 1);
    if (call_method(recorder, kRun)) Py_RETURN_NONE;
    if (!pending_is_exception()) return nullptr;
    // The exception is taken over before anything else runs, because recording and logging it call
    // back into Python. Once both succeed the body returns None, so the thread ends normally and
    // the failure remains visible only through the log and the last-error fields.
    Caught caught(call.op);
    if (record_error(self, caught.exc()) < 0 || log_exception(kStoppedOnError) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The name of the recording body, its qualified name.
const Op kRecordingBody{"RecorderService.start.<locals>.run"};

// The part of `start` that runs while the lock is held.
PyObject *start_locked(const Call &call, PyObject *note) {
    PyObject *self = call.self;
    // Asked with the lock held, so two callers cannot both find nothing running and each start a
    // recording.
    int on = running(self);
    if (on < 0) return nullptr;
    if (on) Py_RETURN_FALSE;
    // Cleared only after the running test: a call refused because a recording is on leaves the
    // recorded error alone.
    if (set_field(self, id::_last_error, Py_None) < 0 || set_field(self, id::_last_error_kind, Py_None) < 0)
        return nullptr;

    Ref factory = field(self, id::_make_transport);
    if (!factory) return nullptr;
    Ref link = invoke(factory.get());
    // A factory that fails gives False, as a running session does, but leaves a last error behind.
    // The recorder and thread fields have not been touched yet.
    if (!link) {
        if (!pending_is_exception()) return nullptr;
        Caught caught(call.op);
        if (record_error(self, caught.exc()) < 0 || log_exception(kCouldNotBuild) < 0) return nullptr;
        Py_RETURN_FALSE;
    }
    int streams = has_attr(link.get(), kStream);
    if (streams < 0) return nullptr;
    // Links without a `stream` attribute are left alone. For the others data saver mode on means
    // `stream = False`, set before the recorder receives the link.
    if (streams) {
        int saver = self_call_truth(self, op::_saver_on);
        if (saver < 0 || PyObject_SetAttr(link.get(), kStream, saver ? Py_False : Py_True) < 0) return nullptr;
    }

    Ref recorder_class = global(id::Recorder);
    if (!recorder_class) return nullptr;
    Ref storage = field(self, id::_storage);
    if (!storage) return nullptr;
    Ref serial = field(self, id::_serial);
    if (!serial) return nullptr;
    Ref idle = field(self, id::_idle_interval_s);
    if (!idle) return nullptr;
    Ref recorder = invoke(recorder_class.get(),
                          Args({link.get(), storage.get(), serial.get(), note, idle.get()}, kRecorderKeywords));
    if (!recorder) return nullptr;

    // `recording_body` reads the service at index 0 and the recorder at index 1, so the order is
    // fixed.
    Ref closure = tuple({self, recorder.get()});
    if (!closure) return nullptr;
    Ref body = make_closure(kRecordingBody, closure.get());
    if (!body) return nullptr;
    Ref thread = make_thread(body.get(), kThreadRecorder);
    if (!thread) return nullptr;
    // The fields are filled before the thread starts, so code running on it already finds its
    // recorder and start time in the service.
    if (set_field(self, id::_recorder, recorder.get()) < 0 || set_field(self, id::_thread, thread.get()) < 0)
        return nullptr;
    Ref now = wall_now();
    if (!now || set_field(self, id::_started_at, now.get()) < 0) return nullptr;
    if (!call_method(thread.get(), id::start)) return nullptr;

    // The session-id wait: the session id, the deadline, the thread, tested in this order.
    Ref started = mono_now();
    // The wait lasts about two seconds at most, roughly 100 looks with pauses of 0.02 s, and is
    // measured on the monotonic clock so that a change of the wall clock cannot stretch it. The
    // lock stays held meanwhile, so other start and stop calls wait too. Running out of time is
    // not an error: start goes on with a session id of None.
    if (!started) return nullptr;
    Ref deadline(PyNumber_Add(started.get(), kSessionIdWaitS));
    if (!deadline) return nullptr;
    for (;;) {
        Ref session = attr(recorder.get(), id::session_id);
        if (!session) return nullptr;
        if (!session.is_none()) break;
        Ref now_mono = mono_now();
        if (!now_mono) return nullptr;
        int before = order(now_mono.get(), Py_LT, deadline.get());
        if (before < 0) return nullptr;
        if (!before) break;
        // A recording that fails at once would never get an id; seeing its thread dead ends the
        // wait early.
        int alive = truth(call_method(thread.get(), kIsAlive));
        if (alive < 0) return nullptr;
        if (!alive) break;
        Ref time = global(id::time);
        if (!time || !call_method(time.get(), kSleep, {kSessionIdPollS})) return nullptr;
    }

    // Each session needs a fresh event, made before the loops start: `stop` leaves the previous
    // one set, and a set event tells a loop to end.
    Ref stop_event = make_sync(id::Event);
    if (!stop_event || set_field(self, id::_snapshot_stop, stop_event.get()) < 0) return nullptr;
    if (start_loop(self, op::_progress_loop, kThreadProgress, id::_progress_thread) < 0 ||
        start_loop(self, op::_wifi_loop, kThreadWifi, id::_wifi_thread) < 0 ||
        start_loop(self, op::_keep_active_loop, kThreadKeepActive, id::_active_thread) < 0)
        return nullptr;
    // The data saver's two readings return to zero before its thread starts, so it does not begin
    // with values from the session before.
    if (set_field(self, id::_saver_last_reading, 0.0) < 0 || set_field(self, id::_saver_last_progress, 0.0) < 0 ||
        start_loop(self, op::_saver_loop, kThreadSaver, id::_saver_thread) < 0)
        return nullptr;
    int snapshots = field_truth(self, id::_snapshots_enabled);
    if (snapshots < 0) return nullptr;
    if (snapshots && start_loop(self, op::_snapshot_loop, kThreadSnapshots, id::_snapshot_thread) < 0) return nullptr;

    Ref session = attr(recorder.get(), id::session_id);
    if (!session || log(id::info, kStarted, {session.get()}) < 0) return nullptr;
    Py_RETURN_TRUE;
}

PyObject *start(const Call &call, Params<"note=None"> params) {
    Held held(call.self);
    if (!held.ok()) return nullptr;
    Ref result(start_locked(call, params["note"]));
    // The lock is released explicitly so that an error in releasing it reaches the caller instead
    // of the result.
    if (!result || held.release() < 0) return nullptr;
    return result.release();
}

PyObject *stop(const Call &call, Params<"timeout=10.0"> params) {
    PyObject *self = call.self, *timeout = params["timeout"];
    Ref recorder, thread;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        int on = running(self);
        if (on < 0) return nullptr;
        if (!on) {
            if (held.release() < 0) return nullptr;
            Py_RETURN_FALSE;
        }
        // These are references of our own, so the recorder and thread outlive a concurrent call
        // that clears the fields. The lock is then dropped, as the join below may take the whole
        // timeout.
        if (!(recorder = field(self, id::_recorder)) || !(thread = field(self, id::_thread)) || held.release() < 0)
            return nullptr;
    }
    // The event is set first, so the helper loops can wind down while the recorder stops. They are
    // not joined here; the timeout covers the recording thread alone.
    Ref stop_event = field(self, id::_snapshot_stop);
    if (!stop_event || !call_method(stop_event.get(), id::set)) return nullptr;
    if (!call_method(recorder.get(), kStop)) return nullptr;
    if (!call_method(thread.get(), kJoin, Args({timeout}, kTimeout))) return nullptr;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        // The id is taken from the recorder this call stopped, not from the field, which may
        // already hold a newer one.
        Ref session = attr(recorder.get(), id::session_id);
        if (!session || set_field(self, id::_last_session, session.get()) < 0) return nullptr;
        // The recording thread may have ended early and another caller may have started a new
        // session meanwhile: its fields stay in place.
        Ref current = field(self, id::_thread);
        if (!current) return nullptr;
        // Overlapping stops are covered as well: the later one finds None here instead of its
        // thread and changes nothing.
        if (current.get() == thread.get() &&
            (set_field(self, id::_recorder, Py_None) < 0 || set_field(self, id::_thread, Py_None) < 0 ||
             set_field(self, id::_started_at, Py_None) < 0))
            return nullptr;
        if (held.release() < 0) return nullptr;
    }
    if (log(id::info, kStopped) < 0) return nullptr;
    Py_RETURN_TRUE;
}

PyObject *close(const Call &call) {
    int on = running(call.self);
    if (on < 0) return nullptr;
    // Stops with the default timeout and ignores whether this call was the one that stopped the
    // session; only an error is passed on. With nothing running, close does nothing.
    if (on && !self_call(call.self, op::stop)) return nullptr;
    Py_RETURN_NONE;
}

const Row kRows[] = {
    initializer<init>("Create the recording service of one robot."),
    property<running_>(op::running, "Whether the recording thread is alive."),
    method<sign_in_refused>(op::sign_in_refused,
                            "Whether the last session ended because the robot refused the sign-in."),
    method<start>(op::start, "Start a recording session; True when this call started one."),
    method<stop>(op::stop, "Stop the running session; True when this call stopped one."),
    method<transport>(op::_transport, "The robot link of the current session, or None."),
    method<saver_on>(op::_saver_on, "Whether data saver mode is on."),
    method<close>(op::close, "Stop a running session: the explicit end of the service."),
    closure<recording_body>(kRecordingBody, "Runs one recording session on its thread."),
};

}  // namespace

const Area session_area{kRows};

}  // namespace tb
