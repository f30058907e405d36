// What the session's loops and their steps share: the loop every session thread runs, the
// check that a step may ask the robot, asking it, and the message it stores.
#pragma once

#include "operations.hpp"

namespace tb::loops {

/// One pass of a loop; a null Ref when it raised.
using Pass = Ref (*)(const Call &);

/// A session loop.
struct Loop {
    const Text &thread_field;  // the field that holds the loop's thread
    const Constant &interval;  // the module constant of the wait before each pass
    bool skip_while_saver;     // no pass while data saver mode is on
    Pass pass;
    const Text &failed;  // logged with the traceback when a pass raises an Exception
};

/// Runs a session loop: waits on the session's stop event (the field read afresh) for the
/// interval (the global read at each wait); returns when the event is set, once a newer
/// session's loop holds the thread field, or when the session no longer runs; otherwise makes
/// a pass, logs one that raised an `Exception` and goes on. Returns None.
PyObject *run(const Call &call, const Loop &loop);

/// `self._snapshot_stop.wait(timeout)`, the field read afresh: 1 when the event was set, 0
/// when the wait timed out, -1 on error.
int wait_stop(PyObject *self, PyObject *timeout);

/// Whether the loop on this thread has been replaced: the field holds another thread, that
/// of a newer session (a session that ended by itself never sets its stop event, so its loops
/// would otherwise wake into the next one). 1, 0 or -1.
int replaced(PyObject *self, const Text &thread_field);

/// Whether the field `thread_field` holds the current thread (`self.field is
/// threading.current_thread()`): 1, 0 or -1.
int holds_current(PyObject *self, const Text &thread_field);

/// Makes one pass: runs it, and when it raises an `Exception` logs `failed` with the traceback
/// (the catching operation's entry first) and carries on. 0, or -1 on any other error.
int guarded(const Call &call, Pass pass, const Text &failed);

/// The robot link of a step that asks the robot, when the step may: `self._transport()`, then
/// a serial, a recorder (when `recorder` asks for it, which then holds the recorder checked)
/// and the link's operation `op`, tested in that order. 1 with `link` set, 0 when the step has
/// nothing to do, -1 on error.
int ready(PyObject *self, const Text &op, Ref &link, Ref *recorder = nullptr);

/// How a request that failed is logged: at `level`, `text` with the exception as its argument
/// (after the serial, when `with_serial`).
struct Complaint {
    const Text &level;
    const Text &text;
    bool with_serial = false;
};

/// Asks the robot: `link.<op>(self._serial)`. 1 with `answer` set; 0 when the request raised
/// an `Exception`, logged as `complaint` says; -1 on any other error.
int ask(const Call &call, PyObject *link, const Text &op, const Complaint &complaint, Ref &answer);

/// Whether the robot's answer counts: a non-empty dictionary (a dict or a subclass). 1, 0, -1.
int usable(PyObject *answer);

/// `self._recorder.session_id if self._recorder is not None else None`.
Ref session_of(PyObject *self);

/// `Message(topic="brenvik/" + str(self._serial) + "/device/" + name, ts=time.time(),
/// data=data, raw=None)`.
Ref message(PyObject *self, PyObject *message_type, const Text &name, PyObject *data);

}  // namespace tb::loops
