// Keep-active signals: while a job runs (as the host's keep-active module judges from the
// store), the robot is told every KEEP_ACTIVE_EVERY_S that an app is active.
#include "loops.hpp"
#include "names.hpp"

namespace tb {

namespace {

const Text kKeepAppActive{"keep_app_active"};
const Text kJobRunning{"job_running"};
const Constant kInterval{"KEEP_ACTIVE_EVERY_S", CopiedFrom{id::keep_active}};
const Text kCouldNotTell{"could not tell %s an app is active: %s"};
const Text kLoopFailed{"stay-active loop failed"};

PyObject *keep_active_once(const Call &call) {
    PyObject *self = call.self;
    Ref link;
    // The link, the serial and the link's keep_app_active operation are checked first, so without
    // one of them the result is False and neither the store nor the robot is asked.
    int ready = loops::ready(self, kKeepAppActive, link);
    if (ready <= 0) return ready < 0 ? nullptr : Py_NewRef(Py_False);
    int saver = self_call_truth(self, op::_saver_on);
    if (saver != 0) return saver < 0 ? nullptr : Py_NewRef(Py_False);

    Ref module = global(id::keep_active);
    if (!module) return nullptr;
    Ref job_running = attr(module.get(), kJobRunning);
    if (!job_running) return nullptr;
    Ref storage = field(self, id::_storage);
    if (!storage) return nullptr;
    Ref query = attr(storage.get(), id::query);
    if (!query) return nullptr;
    Ref serial = field(self, id::_serial);
    if (!serial) return nullptr;
    Ref max_age = global(id::working_report_max_age);
    if (!max_age) return nullptr;
    // job_running receives the bound query method instead of rows, so it does its own reading of
    // the store. An exception from it is not logged here: it leaves this method, and in the thread
    // loops::guarded logs it.
    int job = truth(invoke(job_running.get(), {query.get(), serial.get(), max_age.get()}));
    if (job <= 0) return job < 0 ? nullptr : Py_NewRef(Py_False);

    Ref ignored;
    // A result of 0 means the request raised an Exception that ask has already logged, so the
    // signal is not counted. The answer itself is dropped: whatever the robot returns, even None,
    // counts as told.
    int told = loops::ask(call, link.get(), kKeepAppActive, {id::debug, kCouldNotTell, true}, ignored);
    if (told <= 0) return told < 0 ? nullptr : Py_NewRef(Py_False);
    if (bump_field(self, id::_active_signals) < 0) return nullptr;
    Py_RETURN_TRUE;
}

PyObject *keep_active_loop(const Call &call) {
    // The false turns off the loop's own data saver check, because keep_active_once makes that
    // check itself and so also obeys it when called directly.
    return loops::run(call, {id::_active_thread, kInterval, false,
                             [](const Call &c) { return self_call(c.self, op::keep_active_once); }, kLoopFailed});
}

const Row kRows[] = {
    kInterval,
    method<keep_active_once>(op::keep_active_once, "Tell the robot that an app is active while a job runs."),
    method<keep_active_loop>(op::_keep_active_loop, "Body of the keep-active thread."),
};

}  // namespace

const Area keep_active_area{kRows};

}  // namespace tb
