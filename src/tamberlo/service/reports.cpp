// The health, uptime and status reports of a service. They only read: the
// service's fields, attributes of the current recorder and of its link.
#include "ops.hpp"
#include "policy.hpp"

namespace tb {

namespace {

PyObject *g_one_digit = nullptr;  // 1, the digits of round(silence, 1)

// Returns a new reference to `name` as a Python function of this module finds
// it: the module's namespace first, then the builtins.
Ref builtin(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(g_globals, name);
    if (!v && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins) v = PyDict_GetItemWithError(builtins, name);
        if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::borrow(v);
}

// The interned text of a health state.
PyObject *state_name(policy::Health h) {
    switch (h) {
    case policy::Health::stopped: return N.stopped;
    case policy::Health::recording: return N.recording;
    case policy::Health::waiting: return N.waiting;
    case policy::Health::searching: return N.searching;
    }
    return N.searching;
}

// Whether the link's silence counts as recent: `silence < QUIET_SECONDS`
// with the constant read now. 1, 0, or -1 on error.
int quiet_enough(PyObject *silence) {
    Ref quiet = global(N.QUIET_SECONDS);
    if (!quiet) return -1;
    if (PyFloat_CheckExact(silence) && PyFloat_CheckExact(quiet.get()))
        return PyFloat_AS_DOUBLE(silence) < PyFloat_AS_DOUBLE(quiet.get());
    return PyObject_RichCompareBool(silence, quiet.get(), Py_LT);
}

// Sets `report[key] = value`, taking the reference to `value`; -1 on error.
int put(PyObject *report, PyObject *key, Ref value) {
    if (!value) return -1;
    return PyDict_SetItem(report, key, value.get());
}

// Splits `seq` into exactly two items as `first, second = seq` does, with
// the interpreter's own errors for anything else. -1 on error.
int unpack_two(PyObject *seq, Ref &first, Ref &second) {
    if ((PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) ||
        (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2)) {
        PyObject **items = PySequence_Fast_ITEMS(seq);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return 0;
    }
    Ref it(PyObject_GetIter(seq));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(seq)->tp_iter == nullptr && !PySequence_Check(seq)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq)->tp_name);
        }
        return -1;
    }
    Ref *slots[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        slots[i]->reset(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return -1;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// `{**mapping}` into `report`, with the interpreter's error for a non-mapping.
int merge(PyObject *report, PyObject *mapping) {
    if (PyDict_Update(report, mapping) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping)->tp_name);
    }
    return -1;
}

}  // namespace

TB_FASTCALL(svc_health) {
    if (bind_none("RecorderService.health", nargs, kwnames) < 0) return nullptr;
    if (!g_one_digit && !(g_one_digit = PyLong_FromLong(1))) return nullptr;

    Ref recorder = attr(self, N._recorder);
    if (!recorder) return nullptr;
    int has_recorder = truth(recorder.get());
    if (has_recorder < 0) return nullptr;
    Ref transport = has_recorder ? attr_or_none(recorder.get(), N.transport) : Ref::borrow(Py_None);
    if (!transport) return nullptr;

    // A missing transport, or one without the attribute, gives the default.
    Ref value;
    int rc = attr_opt(transport.get(), N.connected, value);
    if (rc < 0) return nullptr;
    int connected = rc ? truth(value.get()) : 0;
    if (connected < 0) return nullptr;
    Ref silence = attr_or_none(transport.get(), N.seconds_since_message);
    if (!silence) return nullptr;
    Ref last = attr_or_none(transport.get(), N.last_message_at);
    if (!last) return nullptr;
    bool heard = last.get() != Py_None;

    Ref running = attr(self, N.running);
    if (!running) return nullptr;
    int on = truth(running.get());
    if (on < 0) return nullptr;
    int recent = 0;
    if (on && connected) {
        recent = silence.get() == Py_None ? 1 : quiet_enough(silence.get());
        if (recent < 0) return nullptr;
    }
    PyObject *state = state_name(policy::health_state(on, connected, recent, heard));

    Ref report(PyDict_New());
    if (!report) return nullptr;
    if (put(report.get(), N.connected, Ref::borrow(connected ? Py_True : Py_False)) < 0 ||
        put(report.get(), N.state, Ref::borrow(state)) < 0)
        return nullptr;
    Ref rounded;
    if (silence.get() == Py_None) {
        rounded = Ref::borrow(Py_None);
    } else {
        Ref round = builtin(N.round);
        if (!round) return nullptr;
        rounded = call(round.get(), {silence.get(), g_one_digit});
    }
    if (put(report.get(), N.secondsSinceMessage, std::move(rounded)) < 0 ||
        put(report.get(), N.host, attr_or_none(transport.get(), N.host)) < 0)
        return nullptr;
    return report.release();
}

TB_FASTCALL(svc_uptime) {
    if (bind_none("RecorderService.uptime", nargs, kwnames) < 0) return nullptr;
    Held held(self);
    if (!held.ok()) return nullptr;
    Ref started = attr(self, N._started_at);
    if (!started) return nullptr;
    int since = truth(started.get());
    if (since < 0) return nullptr;
    Ref result;
    if (since) {
        Ref now = wall_now();
        if (!now) return nullptr;
        result = sub(now.get(), started.get());
    } else {
        result = flt(0.0);
    }
    if (!result || held.release() < 0) return nullptr;
    return result.release();
}

TB_FASTCALL(svc_status) {
    if (bind_none("RecorderService.status", nargs, kwnames) < 0) return nullptr;
    Ref running, recorder, started, error, last_session;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        if (!(running = attr(self, N.running)) || !(recorder = attr(self, N._recorder)) ||
            !(started = attr(self, N._started_at)) || !(error = attr(self, N._last_error)) ||
            !(last_session = attr(self, N._last_session)))
            return nullptr;
        if (held.release() < 0) return nullptr;
    }
    const bool has_recorder = recorder.get() != Py_None;

    Ref messages, by_kind;
    if (has_recorder) {
        Ref counts = attr(recorder.get(), N.counts);
        if (!counts || unpack_two(counts.get(), messages, by_kind) < 0) return nullptr;
    } else {
        messages = Ref(PyLong_FromLong(0));
        by_kind = Ref(PyDict_New());
        if (!messages || !by_kind) return nullptr;
    }

    // The health report is asked for only now, with the lock given back:
    // the lock is not reentrant and a host's health() may take it.
    Ref health = call_method(self, N.health);
    if (!health) return nullptr;
    Ref report(PyDict_New());
    if (!report || merge(report.get(), health.get()) < 0) return nullptr;

    PyObject *r = report.get();
    if (put(r, N.running, std::move(running)) < 0 ||
        put(r, N.sessionId, has_recorder ? attr(recorder.get(), N.session_id) : std::move(last_session)) < 0 ||
        put(r, N.startedAt, Ref::borrow(started.get())) < 0)
        return nullptr;
    int since = truth(started.get());
    if (since < 0) return nullptr;
    Ref elapsed;
    if (since) {
        Ref now = wall_now();
        if (!now) return nullptr;
        elapsed = sub(now.get(), started.get());
    } else {
        elapsed = flt(0.0);
    }
    if (put(r, N.elapsed, std::move(elapsed)) < 0 || put(r, N.messages, std::move(messages)) < 0 ||
        put(r, N.byKind, std::move(by_kind)) < 0 || put(r, N.error, std::move(error)) < 0 ||
        put(r, N.snapshots, attr(self, N._snapshots)) < 0 ||
        put(r, N.skippedIdle, has_recorder ? attr(recorder.get(), N.skipped_idle) : Ref(PyLong_FromLong(0))) < 0 ||
        put(r, N.activeSignals, attr(self, N._active_signals)) < 0)
        return nullptr;
    return report.release();
}

}  // namespace tb
