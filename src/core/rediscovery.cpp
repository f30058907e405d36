// Finding the robot at a new address: the host's `locate` is asked by serial, and what it
// answers is handed back to the caller; the service itself changes nothing.
#include "names.hpp"
#include "operations.hpp"

namespace tb {

namespace {

const Text kLooking{"looking for %s at a new address"};
const Text kFailed{"rediscovery failed"};
const Text kFound{"found %s at %s"};

PyObject *rediscover(const Call &call) {
    PyObject *self = call.self;
    int has_serial = field_truth(self, id::_serial);
    if (has_serial <= 0) return has_serial < 0 ? nullptr : Py_NewRef(Py_None);
    Ref locate = field(self, id::_locate);
    if (!locate) return nullptr;
    if (locate.is_none()) Py_RETURN_NONE;
    Ref serial = field(self, id::_serial);
    if (!serial || log(id::info, kLooking, {serial.get()}) < 0) return nullptr;
    if (!(locate = field(self, id::_locate)) || !(serial = field(self, id::_serial))) return nullptr;
    Ref found = invoke(locate.get(), {serial.get()});
    if (!found) {
        if (!pending_is_exception()) return nullptr;
        Caught caught(call.op);
        if (log_exception(kFailed) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    int ok = truth(found.get());
    if (ok < 0) return nullptr;
    if (ok) {
        if (!(serial = field(self, id::_serial)) || log(id::info, kFound, {serial.get(), found.get()}) < 0)
            return nullptr;
    }
    return found.release();
}

const Row kRows[] = {
    method<rediscover>(op::rediscover, "Ask the host's locate for the robot's current address."),
};

}  // namespace

const Area rediscovery_area{kRows};

}  // namespace tb
