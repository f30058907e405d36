// Wi-Fi polling: while the robot works and its Wi-Fi details are known (obtained within
// WIFI_KNOWN_S), they are asked for every WIFI_WORKING_EVERY_S and stamped on the session.
#include "loops.hpp"
#include "names.hpp"

namespace tb {

namespace {

const Text kFetchWifi{"fetch_wifi"};
const Text kGet{"get"};
const Text kName{"name"};
const Constant kInterval{"WIFI_WORKING_EVERY_S", 10.0};
const Constant kKnown{"WIFI_KNOWN_S", 3600.0};
const Text kNoDetails{"no Wi-Fi details from the robot: %s"};
const Text kLoopFailed{"Wi-Fi loop failed"};

// `details.get("name")` as Python evaluates it: the dict's own lookup for a dict, the method of
// a subclass otherwise.
Ref name_of(PyObject *details) {
    if (PyDict_CheckExact(details)) {
        PyObject *v = PyDict_GetItemWithError(details, kName);
        if (!v && PyErr_Occurred()) return Ref();
        return Ref::borrow(v ? v : Py_None);
    }
    return call_method(details, kGet, {kName.get()});
}

PyObject *wifi_once(const Call &call) {
    PyObject *self = call.self;
    Ref link, recorder;
    int ready = loops::ready(self, kFetchWifi, link, &recorder);
    if (ready <= 0) return ready < 0 ? nullptr : Py_NewRef(Py_False);
    Ref details;
    int answered = loops::ask(call, link.get(), kFetchWifi, {id::debug, kNoDetails}, details);
    if (answered <= 0) return answered < 0 ? nullptr : Py_NewRef(Py_False);
    if (!PyDict_Check(details.get())) Py_RETURN_FALSE;
    int named = truth(name_of(details.get()));
    if (named <= 0) return named < 0 ? nullptr : Py_NewRef(Py_False);
    Ref now = wall_now();
    if (!now || set_field(self, id::_wifi_seen_at, now.get()) < 0) return nullptr;
    // The recorder checked above gets the details: a stop on another thread may have cleared
    // the field meanwhile.
    if (!call_method(recorder.get(), id::stamp_wifi, {details.get()})) return nullptr;
    Py_RETURN_TRUE;
}

// One pass of the Wi-Fi loop: its skip tests in their order, then the poll. What raises is
// left to the loop's guard.
Ref wifi_pass(const Call &call) {
    PyObject *self = call.self;
    int saver = self_call_truth(self, op::_saver_on);
    if (saver != 0) return saver < 0 ? Ref() : Ref::borrow(Py_None);
    Ref now = wall_now();
    if (!now) return Ref();
    Ref seen = field(self, id::_wifi_seen_at);
    if (!seen) return Ref();
    Ref age = sub(now.get(), seen.get());
    if (!age) return Ref();
    Ref known = global(kKnown);
    if (!known) return Ref();
    int stale = order(age.get(), Py_GT, known.get());
    if (stale != 0) return stale < 0 ? Ref() : Ref::borrow(Py_None);
    Ref phase = self_call(self, op::_job_phase);
    if (!phase) return Ref();
    int other = equal(phase.get(), id::working, Py_NE);
    if (other != 0) return other < 0 ? Ref() : Ref::borrow(Py_None);
    return self_call(self, op::wifi_once);
}

PyObject *wifi_loop(const Call &call) {
    // The data saver test is part of the guarded pass, with the other skip tests.
    return loops::run(call, {id::_wifi_thread, kInterval, false, wifi_pass, kLoopFailed});
}

const Row kRows[] = {
    kInterval,
    kKnown,
    method<wifi_once>(op::wifi_once, "Ask the robot for its Wi-Fi details and stamp them on the session."),
    method<wifi_loop>(op::_wifi_loop, "Body of the Wi-Fi thread."),
};

}  // namespace

const Area wifi_area{kRows};

}  // namespace tb
