// The health, uptime and status reports. They only read: the service's fields and attributes
// of the current recorder and its link.
#include "names.hpp"
#include "operations.hpp"
#include "policy.hpp"

namespace tb {

namespace {

// Builds what callers see of the service's state: a dict about the robot link, the seconds a
// recording has run, and a wider dict that contains the first. The wider one copies the service's
// fields in one hold of the lock, gives the lock back, asks for the link report through `self` and
// lays its own keys over it. Each step passes a Python error on as null or -1, and a half-filled
// report is then dropped by its Ref.
const Text kConnected{"connected"};
const Text kSecondsSinceMessage{"seconds_since_message"};
const Text kLastMessageAt{"last_message_at"};
const Text kHost{"host"};
const Text kCounts{"counts"};
const Text kSkippedIdle{"skipped_idle"};
const Text kRound{"round"};
// health() looks this up in the module's namespace whenever it needs the limit, so a value set
// there later counts from the next report.
const Constant kQuiet{"QUIET_SECONDS", 60.0};
const Text kStateStopped{"stopped"};
const Text kStateWaiting{"waiting"};
const Text kStateSearching{"searching"};
const Text kKeyConnected{"connected"};
const Text kKeyState{"state"};
const Text kKeySilence{"secondsSinceMessage"};
const Text kKeyHost{"host"};
const Text kKeyRunning{"running"};
const Text kKeySession{"sessionId"};
const Text kKeyStarted{"startedAt"};
const Text kKeyElapsed{"elapsed"};
const Text kKeyMessages{"messages"};
const Text kKeyByKind{"byKind"};
const Text kKeyError{"error"};
const Text kKeySnapshots{"snapshots"};
const Text kKeySkippedIdle{"skippedIdle"};
const Text kKeyActiveSignals{"activeSignals"};

// The result is borrowed from a Text, so a caller that stores it takes its own reference.
PyObject *state_name(policy::Health h) {
    switch (h) {
    case policy::Health::stopped: return kStateStopped;
    case policy::Health::recording: return id::recording;
    case policy::Health::waiting: return kStateWaiting;
    case policy::Health::searching: return kStateSearching;
    }
    // Reached only with a value that matches no case above.
    return kStateSearching;
}

// `report[key] = value`, taking the value's reference; -1 on error.
int put(PyObject *report, PyObject *key, Ref value) { return value ? PyDict_SetItem(report, key, value.get()) : -1; }

// `first, second = seq`, with the interpreter's own errors for anything else. -1 on error.
int unpack_two(PyObject *seq, Ref &first, Ref &second) {
    // Only an exact tuple or list may skip iteration: a subclass can define its own `__iter__`,
    // and a wrong length must reach the errors below.
    if ((PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) ||
        (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2)) {
        PyObject **items = PySequence_Fast_ITEMS(seq);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return 0;
    }
    Ref it(PyObject_GetIter(seq));
    if (!it) {
        // PyObject_GetIter also fails when an object's own `__iter__` raises TypeError. The
        // message is replaced only for a type with neither `tp_iter` nor the sequence protocol, so
        // an error from the host's code stays as raised.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq)->tp_iter && !PySequence_Check(seq)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq)->tp_name);
        }
        return -1;
    }
    Ref *slots[2] = {&first, &second};
    // `i` is also the number of items already obtained: an iterator with one item fails at i = 1
    // with "expected 2, got 1".
    for (int i = 0; i < 2; ++i) {
        slots[i]->reset(PyIter_Next(it.get()));
        if (!*slots[i]) {
            // PyIter_Next returns null both at the end and on an error; only a null with no
            // exception set means too few items.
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
    // No third item is the good case, unless the iterator raised while looking for one.
    return PyErr_Occurred() ? -1 : 0;
}

// `{**mapping}` into `report`, with the interpreter's error for what is no mapping.
int merge(PyObject *report, PyObject *mapping) {
    // PyDict_Update needs a `keys` method and does not fall back to pairs as `dict.update` does,
    // so a non-mapping shows up as AttributeError. A failure midway can leave some entries copied.
    if (PyDict_Update(report, mapping) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping)->tp_name);
    }
    return -1;
}

// `time.time() - started`, or 0.0 when `started` is false.
Ref since(PyObject *started) {
    // Goes by truth, so None and 0.0 both give 0.0 without reading the clock. With `started` at
    // 100.0 and the clock at 160.5 the result is 60.5.
    int set = truth(started);
    if (set < 0) return Ref();
    if (!set) return number(0.0);
    Ref now = wall_now();
    return now ? sub(now.get(), started) : Ref();
}

// Goes from the recorder to its link and turns what the link tells into flags for
// policy::health_state. The link's attributes are optional: one that is absent is reported as None
// or False, while an error other than AttributeError ends the report.
PyObject *health(const Call &call) {
    PyObject *self = call.self;
    Ref recorder = field(self, id::_recorder);
    // truth() gives -1 for a null Ref, so this one check also covers a failed field read.
    int has_recorder = truth(recorder);
    if (has_recorder < 0) return nullptr;
    Ref link = has_recorder ? attr_or_none(recorder.get(), id::transport) : Ref::borrow(Py_None);
    if (!link) return nullptr;

    // A missing link, or one without the attribute, gives the default.
    Ref value;
    int rc = attr_opt(link.get(), kConnected, value);
    if (rc < 0) return nullptr;
    int connected = rc ? truth(value.get()) : 0;
    if (connected < 0) return nullptr;
    Ref silence = attr_or_none(link.get(), kSecondsSinceMessage);
    if (!silence) return nullptr;
    Ref last = attr_or_none(link.get(), kLastMessageAt);
    if (!last) return nullptr;
    const bool heard = !last.is_none();

    int on = running(self);
    if (on < 0) return nullptr;
    int recent = 0;
    // Silence matters only for a running service with a connected link; otherwise `recent` stays 0
    // and the limit is not looked up. A silence of None counts as recent. With the limit at 60.0,
    // 59.9 is recent and 60.0 is not.
    if (on && connected) {
        if (silence.is_none()) {
            recent = 1;
        } else {
            Ref quiet = global(kQuiet);
            if (!quiet || (recent = order(silence.get(), Py_LT, quiet.get())) < 0) return nullptr;
        }
    }
    PyObject *state = state_name(policy::health_state(on, connected, recent, heard));

    Ref report(PyDict_New());
    if (!report || put(report.get(), kKeyConnected, Ref::borrow(connected ? Py_True : Py_False)) < 0 ||
        put(report.get(), kKeyState, Ref::borrow(state)) < 0)
        return nullptr;
    Ref rounded;
    if (silence.is_none()) {
        rounded = Ref::borrow(Py_None);
    } else {
        // A `round` in the module's namespace goes before the builtin. One digit is kept, so 12.34
        // becomes 12.3.
        Ref round = builtin(kRound);
        Ref digits(PyLong_FromLong(1));
        if (!round || !digits) return nullptr;
        rounded = invoke(round.get(), {silence.get(), digits.get()});
    }
    // put() turns a null value into -1, so the attribute read needs no check of its own.
    if (put(report.get(), kKeySilence, std::move(rounded)) < 0 ||
        put(report.get(), kKeyHost, attr_or_none(link.get(), kHost)) < 0)
        return nullptr;
    return report.release();
}

// The field and the clock are both read under the lock. The explicit release lets a failure to
// give the lock back reach the caller; early returns leave that to Held's destructor.
PyObject *uptime(const Call &call) {
    Held held(call.self);
    if (!held.ok()) return nullptr;
    Ref started = field(call.self, id::_started_at);
    if (!started) return nullptr;
    Ref result = since(started.get());
    if (!result || held.release() < 0) return nullptr;
    return result.release();
}

PyObject *status(const Call &call) {
    PyObject *self = call.self;
    // Declared outside the locked block so that the values outlive it, and so that an early return
    // gives the lock back before these references are dropped.
    Ref on, recorder, started, error, last_session;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        if (!(on = running_value(self)) || !(recorder = field(self, id::_recorder)) ||
            !(started = field(self, id::_started_at)) || !(error = field(self, id::_last_error)) ||
            !(last_session = field(self, id::_last_session)) || held.release() < 0)
            return nullptr;
    }
    // Only None means no recorder here, whereas health() goes by the recorder's truth.
    const bool has_recorder = !recorder.is_none();

    Ref messages, by_kind;
    if (has_recorder) {
        Ref counts = attr(recorder.get(), kCounts);
        if (!counts || unpack_two(counts.get(), messages, by_kind) < 0) return nullptr;
    } else {
        messages = Ref(PyLong_FromLong(0));
        by_kind = Ref(PyDict_New());
        if (!messages || !by_kind) return nullptr;
    }

    // The health report is asked for only now, with the lock given back: the lock is not
    // reentrant, and a host's health() may take it.
    Ref health = self_call(self, op::health);
    if (!health) return nullptr;
    Ref report(PyDict_New());
    // Merged before the keys below are written, so on a name clash this report's own value wins
    // over the one from health().
    if (!report || merge(report.get(), health.get()) < 0) return nullptr;

    PyObject *r = report.get();
    // The chain stops at the first failure. `started` is needed twice, so it is borrowed rather
    // than moved. The recorder's attributes, `_snapshots` and `_active_signals` are read here
    // without the lock and can be newer than the fields copied above.
    if (put(r, kKeyRunning, std::move(on)) < 0 ||
        put(r, kKeySession, has_recorder ? attr(recorder.get(), id::session_id) : std::move(last_session)) < 0 ||
        put(r, kKeyStarted, Ref::borrow(started.get())) < 0 || put(r, kKeyElapsed, since(started.get())) < 0 ||
        put(r, kKeyMessages, std::move(messages)) < 0 || put(r, kKeyByKind, std::move(by_kind)) < 0 ||
        put(r, kKeyError, std::move(error)) < 0 || put(r, kKeySnapshots, field(self, id::_snapshots)) < 0 ||
        put(r, kKeySkippedIdle, has_recorder ? attr(recorder.get(), kSkippedIdle) : Ref(PyLong_FromLong(0))) < 0 ||
        put(r, kKeyActiveSignals, field(self, id::_active_signals)) < 0)
        return nullptr;
    return report.release();
}

const Row kRows[] = {
    kQuiet,
    method<health>(op::health, "The health report of the robot link."),
    method<uptime>(op::uptime, "Seconds since the current recording started, 0.0 when none has."),
    method<status>(op::status, "The status report of the service."),
};

}  // namespace

const Area report_area{kRows};

}  // namespace tb
