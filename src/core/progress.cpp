// The job phase and the job's progress: the phase is read from the newest stored sample with
// a planning status; progress is read from the robot and stored while the robot works or is
// parked, unless a fresh enough reading is stored already.
#include "loops.hpp"
#include "names.hpp"
#include "policy.hpp"
#include "store.hpp"

namespace tb {

// The age past which a stored working report no longer counts, for this area and keep-active.
const Constant id::working_report_max_age{"WORKING_REPORT_MAX_AGE_S", 180.0};

namespace {

// "serial IS ?" also matches rows when the bound serial is NULL, where "=" would match none. Rows
// without a planning status are skipped, so a newer sample of another kind does not hide the last
// known phase.
const Text kPhaseSql{"SELECT ts, planning_status, planning_paused FROM samples WHERE serial IS ? AND planning_status "
                     "IS NOT NULL ORDER BY ts DESC LIMIT 1"};
// The bound is strict: a reading stored exactly at the cut-off no longer counts as fresh.
const Text kFreshSql{"SELECT count(*) AS n FROM samples WHERE serial IS ? AND kind = 'plan_feedback' AND ts > ?"};
const Text kN{"n"};
const Text kParked{"parked"};
const Text kFetchPlanFeedback{"fetch_plan_feedback"};
const Text kPlanFeedback{"plan_feedback"};
const Text kCouldNotAsk{"could not ask the robot for job progress: %s"};
const Text kLoopFailed{"progress loop failed"};
const Constant kInterval{"PROGRESS_EVERY_S", 30.0};
// Shorter than the 30 s interval, so a reading taken one round ago is already stale and a working
// robot is asked again. The 300 s window for a parked robot lets about ten rounds pass between
// readings.
const Constant kFreshWorking{"PROGRESS_FRESH_S", 20.0};
const Constant kFreshParked{"PARKED_PROGRESS_FRESH_S", 300.0};
const Keywords kWithin{"within_s"};

PyObject *job_phase(const Call &call) {
    // An empty Ref means a Python error is set and None means there is no row; release() hands
    // either one to the caller unchanged.
    Ref row = store::newest_row(call.self, kPhaseSql);
    if (!row || row.is_none()) return row.release();
    // Age is judged before the values: an old row gives None even if it says the robot was
    // working.
    int old = store::too_old(row.get(), id::working_report_max_age);
    if (old != 0) return old < 0 ? nullptr : Py_NewRef(Py_None);
    Ref status_value = store::column(row.get(), id::planning_status);
    if (!status_value) return nullptr;
    long long status = 0, paused = 0;
    int rc = store::to_int(status_value.get(), status, true);
    if (rc <= 0) return rc < 0 ? nullptr : Py_NewRef(Py_None);
    Ref paused_value = store::column(row.get(), id::planning_paused);
    if (!paused_value) return nullptr;
    // A NULL paused leaves the 0 set above, so status 2 with NULL is still working, and status 0
    // with NULL gives None.
    if (!paused_value.is_none()) {
        rc = store::to_int(paused_value.get(), paused, true);
        if (rc <= 0) return rc < 0 ? nullptr : Py_NewRef(Py_None);
    }
    // The status wins over the pause value: (2, 2) is working, (0, 2) is parked and (0, 0) falls
    // through to None.
    switch (policy::job_phase(status, paused)) {
    case policy::Phase::working: return Py_NewRef(id::working.get());
    case policy::Phase::parked: return Py_NewRef(kParked.get());
    case policy::Phase::none: break;
    }
    Py_RETURN_NONE;
}

PyObject *progress_is_fresh(const Call &call, Params<"within_s=PROGRESS_FRESH_S"> params) {
    PyObject *self = call.self, *within = params["within_s"];
    Ref storage = field(self, id::_storage);
    if (!storage) return nullptr;
    Ref serial = field(self, id::_serial);
    if (!serial) return nullptr;
    Ref now = wall_now();
    if (!now) return nullptr;
    // With now at 1000 and a window of 20 the cut-off is 980: a sample at 980.5 is fresh, one at
    // 980 is not.
    Ref since = sub(now.get(), within);
    if (!since) return nullptr;
    Ref query_params = tuple({serial.get(), since.get()});
    if (!query_params) return nullptr;
    Ref rows = call_method(storage.get(), id::query, {kFreshSql, query_params.get()});
    if (!rows) return nullptr;
    Ref row = store::first_row(rows.get());
    if (!row || row.is_none()) return row ? Py_NewRef(Py_False) : nullptr;
    Ref n = store::column(row.get(), kN);
    // A count that is false, such as 0 or None, answers False here, before the integer conversion
    // that None would fail.
    int nonzero = truth(n);
    if (nonzero <= 0) return nonzero < 0 ? nullptr : Py_NewRef(Py_False);
    Ref count(PyNumber_Long(n.get()));
    if (!count) return nullptr;
    Ref zero(PyLong_FromLong(0));
    return zero ? PyObject_RichCompare(count.get(), zero.get(), Py_GT) : nullptr;
}

// Runs the checks that need no request first: link, session, phase, then freshness. The first that
// fails gives False, and an error in one gives nullptr. Only when all pass does _store_progress
// ask the robot, and its result is returned as it is.
PyObject *progress_once(const Call &call) {
    PyObject *self = call.self;
    Ref link;
    int ready = loops::ready(self, kFetchPlanFeedback, link);
    if (ready <= 0) return ready < 0 ? nullptr : Py_NewRef(Py_False);
    Ref session = loops::session_of(self);
    if (!session) return nullptr;
    if (session.is_none()) Py_RETURN_FALSE;
    Ref phase = self_call(self, op::_job_phase);
    if (!phase) return nullptr;
    if (phase.is_none()) Py_RETURN_FALSE;
    int working = equal(phase.get(), id::working);
    if (working < 0) return nullptr;
    // The window is looked up by name at each call, so a changed module global takes effect on the
    // next round. A phase other than None and working gets the parked window.
    Ref window = global(working ? kFreshWorking : kFreshParked);
    if (!window) return nullptr;
    int fresh = self_call_truth(self, op::_progress_is_fresh, Args({window.get()}, kWithin));
    if (fresh != 0) return fresh < 0 ? nullptr : Py_NewRef(Py_False);
    return self_call(self, op::_store_progress, {session.get(), link.get()}).release();
}

PyObject *store_progress(const Call &call, Params<"session, transport"> params) {
    PyObject *self = call.self, *session = params["session"], *link = params["transport"];
    // Resolved before the robot is asked, so a failing import costs no request.
    Ref message_type = tb::message_type();
    if (!message_type) return nullptr;
    Ref answer;
    int answered = loops::ask(call, link, kFetchPlanFeedback, {id::warning, kCouldNotAsk}, answer);
    if (answered <= 0) return answered < 0 ? nullptr : Py_NewRef(Py_False);
    int usable = loops::usable(answer.get());
    if (usable <= 0) return usable < 0 ? nullptr : Py_NewRef(Py_False);
    Ref message = loops::message(self, message_type.get(), kPlanFeedback, answer.get());
    // The order matters: the counter goes up only after the message was built and added, so
    // _progress_reads counts stored readings, not attempts.
    if (!message || store::add(self, message.get(), session) < 0 || bump_field(self, id::_progress_reads) < 0)
        return nullptr;
    Py_RETURN_TRUE;
}

PyObject *progress_loop(const Call &call) {
    // Each round goes through self_call, so a progress_once replaced in a subclass or on the
    // instance is the one that runs.
    return loops::run(call, {id::_progress_thread, kInterval, true,
                             [](const Call &c) { return self_call(c.self, op::progress_once); }, kLoopFailed});
}

const Row kRows[] = {
    kInterval,
    kFreshWorking,
    kFreshParked,
    id::working_report_max_age,
    method<job_phase>(op::_job_phase, "The robot's job phase from the store: 'working', 'parked' or None."),
    method<progress_is_fresh>(op::_progress_is_fresh, "Whether a recent job-progress sample is stored."),
    method<progress_once>(op::progress_once, "Read and store the job progress when it is due."),
    method<store_progress>(op::_store_progress, "Read the job progress and store it."),
    method<progress_loop>(op::_progress_loop, "Body of the progress thread."),
};

}  // namespace

const Area progress_area{kRows};

}  // namespace tb
