// Status snapshots: the robot's device message, merged with the Wi-Fi poller's details and
// stored under the session, five seconds after a session starts and then every
// SNAPSHOT_INTERVAL_S; the follow-up burst and the data saver take them too.
#include "loops.hpp"
#include "names.hpp"
#include "store.hpp"

namespace tb {

namespace {

// Takes one snapshot per pass: it asks the current link for its message, adds the Wi-Fi details,
// notes the connection and stores the result under the session. A pass with nothing to ask or
// nowhere to store answers False, while Python errors go up to the caller. The thread body makes
// its first pass after a short wait and then hands over to the shared loop runner, which repeats
// the same pass.
const Text kFetchDeviceMsg{"fetch_device_msg"};
const Text kSnapshot{"snapshot"};
const Text kUpdate{"update"};
const Text kWifiConnection{"wifi_connection"};
const Text kDeviceMsg{"DeviceMSG"};
const Text kCouldNotAsk{"could not ask the robot for a status snapshot: %s"};
const Text kLoopFailed{"snapshot loop failed"};
const Constant kInterval{"SNAPSHOT_INTERVAL_S", 300.0};
const Number kFirstWaitS{5.0};

PyObject *snapshot_once(const Call &call, Params<"wifi=True"> params) {
    PyObject *self = call.self, *wifi = params["wifi"];
    int has_serial = field_truth(self, id::_serial);
    if (has_serial <= 0) return has_serial < 0 ? nullptr : Py_NewRef(Py_False);
    Ref message_type = tb::message_type();
    if (!message_type) return nullptr;
    Ref link = self_call(self, op::_transport);
    if (!link) return nullptr;
    // Without a session the link is None, which has no such method, so this one test also covers
    // that case.
    int offers = has_attr(link.get(), kFetchDeviceMsg);
    if (offers <= 0) return offers < 0 ? nullptr : Py_NewRef(Py_False);
    Ref answer;
    int answered = loops::ask(call, link.get(), kFetchDeviceMsg, {id::warning, kCouldNotAsk}, answer);
    if (answered <= 0) return answered < 0 ? nullptr : Py_NewRef(Py_False);
    int usable = loops::usable(answer.get());
    if (usable <= 0) return usable < 0 ? nullptr : Py_NewRef(Py_False);

    // The snapshot: a new dictionary of the answer, updated with the poller's details.
    Ref details;
    int with_wifi = truth(wifi);
    if (with_wifi < 0) return nullptr;
    if (with_wifi) {
        Ref poller = field(self, id::_wifi_poller);
        if (!poller) return nullptr;
        Ref serial = field(self, id::_serial);
        if (!serial) return nullptr;
        details = call_method(poller.get(), kSnapshot, {link.get(), serial.get()});
    } else {
        details = Ref(PyDict_New());
    }
    if (!details) return nullptr;
    // The copy keeps the answer itself unchanged. Details are applied second and win on equal
    // keys: an answer with `wifi_connection` None and details with "home" give "home".
    Ref data(PyObject_CallOneArg((PyObject *) &PyDict_Type, answer.get()));
    if (!data) return nullptr;
    // An exact dict is merged directly; anything else goes through the `update` method, which also
    // accepts other mappings.
    if (PyDict_CheckExact(details.get()) ? PyDict_Update(data.get(), details.get()) < 0
                                         : !call_method(data.get(), kUpdate, {details.get()}))
        return nullptr;

    Ref connection = Ref::borrow(PyDict_GetItemWithError(data.get(), kWifiConnection));
    // A missing key and a failed lookup both give null; only the pending error tells them apart.
    if (!connection && PyErr_Occurred()) return nullptr;
    if (connection && !connection.is_none()) {
        Ref now = wall_now();
        if (!now || set_field(self, id::_wifi_seen_at, now.get()) < 0) return nullptr;
        Ref recorder = field(self, id::_recorder);
        if (!recorder) return nullptr;
        // The recorder field is None once a stop has finished, which can happen while the robot is
        // being asked.
        if (!recorder.is_none() && !call_method(recorder.get(), id::stamp_wifi, {connection.get()})) return nullptr;
    }

    // Read only after the slow requests, so a snapshot whose session is gone by now is dropped.
    // The Wi-Fi time noted above stays.
    Ref session = loops::session_of(self);
    if (!session) return nullptr;
    if (session.is_none()) Py_RETURN_FALSE;
    Ref message = loops::message(self, message_type.get(), kDeviceMsg, data.get());
    // The count rises only after the message has been stored.
    if (!message || store::add(self, message.get(), session.get()) < 0 || bump_field(self, id::_snapshots) < 0)
        return nullptr;
    Py_RETURN_TRUE;
}

Ref snapshot_pass(const Call &call) { return self_call(call.self, op::_snapshot_once); }

PyObject *snapshot_loop(const Call &call) {
    // The first snapshot comes five seconds in, whatever data saver mode says.
    int set = loops::wait_stop(call.self, kFirstWaitS);
    if (set != 0) return set < 0 ? nullptr : Py_NewRef(Py_None);
    // A newer session may have put its own thread in the field during the wait; this one then
    // leaves without taking a snapshot.
    int newer = loops::replaced(call.self, id::_snapshot_thread);
    if (newer != 0) return newer < 0 ? nullptr : Py_NewRef(Py_None);
    if (loops::guarded(call, snapshot_pass, kLoopFailed) < 0) return nullptr;
    return loops::run(call, {id::_snapshot_thread, kInterval, true, snapshot_pass, kLoopFailed});
}

const Row kRows[] = {
    kInterval,
    method<snapshot_once>(op::_snapshot_once, "Take and store one status snapshot."),
    method<snapshot_loop>(op::_snapshot_loop, "Body of the snapshot thread."),
};

}  // namespace

const Area snapshot_area{kRows};

}  // namespace tb
