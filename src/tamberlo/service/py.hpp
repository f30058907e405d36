// The thin layer between the service's operations and the host's objects.
//
// Every operation of the service is written in the shape of the Python it
// stands for: fields are read and written through the instance, operations
// are called through `self`, globals are looked up in the module's namespace
// at the moment of use. Functions here follow the CPython convention: a
// pointer result of nullptr, or an int result of -1, means that a Python
// exception is set.
//
// No C++ exception is thrown or caught anywhere in the module. A daemon
// thread that wakes while the interpreter finalizes is ended by CPython with
// a forced unwind; that unwind must pass through our frames untouched, so
// there is no `catch (...)`, no `noexcept` frame that can meet it, and no
// destructor that touches a Python object without the GIL (see `Ref`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace tb {

/// True once the interpreter has begun to finalize. Readable without the GIL.
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// An owned reference. The destructor gives the reference back, except while
/// the interpreter finalizes: then the frame may be unwinding on a daemon
/// thread that CPython is ending and that does not hold the GIL, and the
/// reference is left to the dying interpreter.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *owned) : p_(owned) {}
    static Ref borrow(PyObject *p) { Py_XINCREF(p); return Ref(p); }
    Ref(Ref &&o) : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) { if (this != &o) { reset(o.p_); o.p_ = nullptr; } return *this; }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    // Not noexcept: giving a reference back may run Python code (a `__del__`)
    // that CPython ends with a forced unwind at exit, which must pass through.
    ~Ref() noexcept(false) { reset(); }

    void reset(PyObject *owned = nullptr) {
        PyObject *old = p_;
        p_ = owned;
        if (old && !finalizing()) Py_DECREF(old);
    }
    PyObject *get() const { return p_; }
    /// Returns the reference to the caller, who now owns it.
    PyObject *release() { PyObject *t = p_; p_ = nullptr; return t; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Interned names, made once when the module loads.

#define TB_NAMES(X)                                                          \
    X(_storage) X(_make_transport) X(_serial) X(_snapshots_enabled)          \
    X(_idle_interval_s) X(_data_saver) X(_saver_last_reading)                \
    X(_saver_last_progress) X(_saver_thread) X(_lock) X(_recorder)           \
    X(_thread) X(_started_at) X(_last_error) X(_last_error_kind)             \
    X(_last_session) X(_snapshots) X(_progress_reads) X(_active_signals)     \
    X(_active_thread) X(_snapshot_stop) X(_snapshot_thread) X(_follow_from)  \
    X(_follow_before) X(_follow_wake) X(_follow_thread) X(_progress_thread)  \
    X(_wifi_thread) X(_wifi_seen_at) X(_wifi_poller) X(_robot_host)          \
    X(_locate)                                                               \
    X(running) X(_transport) X(_saver_on) X(_snapshot_once) X(_job_flags)    \
    X(_job_flags_moved) X(_job_phase) X(_progress_is_fresh)                  \
    X(progress_once) X(_store_progress) X(keep_active_once) X(wifi_once)     \
    X(_robot_awake) X(_saver_tick) X(_follow_loop) X(_progress_loop)         \
    X(_wifi_loop) X(_keep_active_loop) X(_saver_loop) X(_snapshot_loop)      \
    X(health) X(stop) X(start)                                               \
    X(logging) X(threading) X(time) X(log) X(keep_active) X(Recorder)        \
    X(Storage) X(Transport) X(WifiPoller) X(Thread) X(Lock) X(Event)         \
    X(monotonic) X(sleep) X(wait) X(set) X(clear) X(is_set) X(is_alive)      \
    X(join) X(acquire) X(release) X(exception) X(warning) X(debug) X(info)   \
    X(error) X(exc_info) X(target) X(name) X(daemon) X(args) X(timeout)      \
    X(transport) X(storage) X(serial) X(note) X(idle_interval_s) X(stream)   \
    X(session_id) X(run) X(fetch_device_msg) X(fetch_plan_feedback)          \
    X(fetch_wifi) X(keep_app_active) X(set_stream) X(streaming)              \
    X(stamp_wifi) X(snapshot) X(add) X(query) X(flush) X(job_running)        \
    X(Message) X(topic) X(ts) X(data) X(raw) X(wifi) X(within_s) X(now)      \
    X(connected) X(seconds_since_message) X(last_message_at) X(host)         \
    X(counts) X(skipped_idle) X(n) X(planning_status) X(planning_paused)     \
    X(working_state) X(recharging_status) X(hb_working_state)                \
    X(wifi_connection) X(round) X(__name__) X(Callable)                                  \
    X(QUIET_SECONDS) X(SNAPSHOT_INTERVAL_S) X(FOLLOW_UP_AT_S)                \
    X(WIFI_WORKING_EVERY_S) X(WIFI_KNOWN_S) X(PROGRESS_EVERY_S)              \
    X(PROGRESS_FRESH_S) X(PARKED_PROGRESS_FRESH_S)                           \
    X(WORKING_REPORT_MAX_AGE_S) X(SAVER_TICK_S) X(SAVER_WORKING_EVERY_S)     \
    X(SAVER_AWAKE_EVERY_S) X(SAVER_PROGRESS_EVERY_S) X(HEARTBEAT_MAX_AGE_S)  \
    X(KEEP_ACTIVE_EVERY_S) X(SEARCH_AFTER_S) X(REDISCOVER_AFTER_S)           \
    X(REDISCOVER_MAX_S) X(DEAF_AFTER_S) X(SILENT_AFTER_S)                    \
    X(RECONNECT_EVERY_S) X(RECONNECT_MAX_S) X(RESTART_AFTER_ERROR_S)         \
    X(RESTART_AFTER_ERROR_MAX_S)                                             \
    X(reconnect_wait) X(restart_after_error_wait) X(rediscovery_wait) X(recording) X(stopped) X(waiting) X(searching) X(state) X(secondsSinceMessage) X(sessionId) X(startedAt) X(elapsed) X(messages) X(byKind) X(snapshots) X(skippedIdle) X(activeSignals)

struct Names {
#define TB_DECLARE(n) PyObject *n;
    TB_NAMES(TB_DECLARE)
#undef TB_DECLARE
    PyObject *working;     // "working"
    PyObject *parked;      // "parked"
    PyObject *auth_error;  // "AuthenticationError"
    PyObject *messages_module;  // "tamberlo.messages"
};

/// The interned names; filled by `init_names` before anything else runs.
extern Names N;

/// Interns every name of `N`. Returns -1 with an exception set on failure.
int init_names();

/// The module's namespace (a strong reference kept for the process's life).
extern PyObject *g_globals;

// ---------------------------------------------------------------------------
// Attributes and calls.

/// Returns a new reference to the module global `name`, raising NameError
/// as Python does when it is missing.
inline Ref global(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(g_globals, name);
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return Ref();
    }
    return Ref::borrow(v);
}

/// Returns `obj.name` as a new reference.
inline Ref attr(PyObject *obj, PyObject *name) { return Ref(PyObject_GetAttr(obj, name)); }

/// Looks `obj.name` up the way `hasattr` and `getattr(obj, name, None)` do:
/// returns 1 and sets `out` when present, 0 when absent (AttributeError is
/// swallowed, nothing else is), -1 on error.
inline int attr_opt(PyObject *obj, PyObject *name, Ref &out) {
    PyObject *v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int rc = PyObject_GetOptionalAttr(obj, name, &v);
#else
    int rc = _PyObject_LookupAttr(obj, name, &v);
#endif
    out.reset(v);
    return rc;
}

/// Returns `getattr(obj, name, None)` as a new reference, or an empty Ref on error.
inline Ref attr_or_none(PyObject *obj, PyObject *name) {
    Ref v;
    int rc = attr_opt(obj, name, v);
    if (rc < 0) return Ref();
    if (rc == 0) return Ref::borrow(Py_None);
    return v;
}

/// Sets `obj.name = value`; -1 on error.
inline int set_attr(PyObject *obj, PyObject *name, PyObject *value) {
    return PyObject_SetAttr(obj, name, value);
}

/// Calls `obj.name(*args)` through normal attribute lookup.
inline Ref call_method(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args = {},
                       PyObject *kwnames = nullptr) {
    PyObject *stack[8];
    size_t n = 0;
    stack[n++] = obj;
    for (PyObject *a : args) stack[n++] = a;
    size_t npos = n - (kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0);
    return Ref(PyObject_VectorcallMethod(name, stack, npos, kwnames));
}

/// Calls `fn(*args)`, keyword values last with their names in `kwnames`.
inline Ref call(PyObject *fn, std::initializer_list<PyObject *> args = {}, PyObject *kwnames = nullptr) {
    PyObject *stack[10];
    size_t n = 1;
    for (PyObject *a : args) stack[n++] = a;
    size_t npos = n - 1 - (kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0);
    return Ref(PyObject_Vectorcall(fn, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

/// Returns the Python float for `v`.
inline Ref flt(double v) { return Ref(PyFloat_FromDouble(v)); }

/// Truth of `obj` by Python's rules: 1, 0, or -1 on error.
inline int truth(PyObject *obj) { return PyObject_IsTrue(obj); }

/// Whether the pending exception belongs to the `Exception` family (never
/// true for KeyboardInterrupt, SystemExit and other BaseExceptions).
inline bool pending_is_exception() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

/// The wall clock now, `time.time()` through the module's `time` global.
Ref wall_now();
/// The monotonic clock now, `time.monotonic()` through the module's `time` global.
Ref mono_now();

/// `a - b` with Python's semantics.
inline Ref sub(PyObject *a, PyObject *b) { return Ref(PyNumber_Subtract(a, b)); }

// ---------------------------------------------------------------------------
// Exceptions being handled.

/// Takes the pending exception as an `except ... as exc:` block would: while
/// the Caught lives, the exception is the one being handled (sys.exc_info(),
/// what `log.exception` reports); when it ends, the previous one is restored
/// and the exception is dropped, as at the end of the block.
class Caught {
public:
    Caught();
    ~Caught() noexcept(false);
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;
    /// The exception object (borrowed).
    PyObject *exc() const { return exc_; }

private:
    PyObject *exc_ = nullptr;
    PyObject *previous_ = nullptr;
};

/// `log.exception(text)` on the module's `log` global while `caught` is handled.
int log_exception(const char *text);
/// `log.<level>(text, *args)` on the module's `log` global.
int log_at(PyObject *level, const char *text, std::initializer_list<PyObject *> args = {},
           PyObject *kwnames = nullptr);

// ---------------------------------------------------------------------------
// The service's lock.

/// Holds `self._lock` (acquired with its own `acquire`, which releases the
/// GIL while it blocks). `release()` gives it back and reports an error; the
/// destructor gives it back on paths that leave early, keeping the pending
/// exception.
class Held {
public:
    explicit Held(PyObject *self);
    ~Held() noexcept(false);
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    bool ok() const { return held_; }
    int release();

private:
    Ref lock_;
    bool held_ = false;
};

// ---------------------------------------------------------------------------
// Arguments.

/// Binds a vectorcall's arguments to named parameters as a Python function
/// `qualname(self, p0, p1, ...)` would, with the interpreter's usual
/// TypeError texts. `out` receives borrowed references, nullptr where a
/// parameter with a default was not given. `has_self` counts the instance in
/// positional counts, as a method's messages do.
int bind_args(const char *qualname, bool has_self, PyObject *const *args, Py_ssize_t nargs,
              PyObject *kwnames, const char *const *params, int nparams, int nrequired,
              PyObject **out);

/// Makes a new thread object through the module's `threading` global:
/// `threading.Thread(target=target, name=name, daemon=True[, args=args])`.
Ref make_thread(PyObject *target, const char *name, PyObject *args = nullptr);

}  // namespace tb
