// The service object, its recording sessions and rediscovery.
#include "ops.hpp"

namespace tb {

namespace {

// Sets a field to the value; -1 on error.
inline int put(PyObject *self, PyObject *field, PyObject *value) { return set_attr(self, field, value); }

// Sets a field to a new float; -1 on error.
inline int put_float(PyObject *self, PyObject *field, double v) {
    Ref f = flt(v);
    return f ? put(self, field, f.get()) : -1;
}

// Calls the no-argument factory `threading.<kind>()` through the module global.
Ref make_sync(PyObject *kind) {
    // The module global is read on every call, so a replaced `threading` takes effect at the next
    // lock or event. An empty Ref returned here means that the exception of the failed lookup or
    // call is still set.
    Ref threading = global(N.threading);
    if (!threading) return Ref();
    Ref cls = attr(threading.get(), kind);
    return cls ? call(cls.get()) : Ref();
}

// Records the exception being handled as the last error of the service.
int record_error(PyObject *self, PyObject *exc) {
    // The text is made before any field is written, because `str(exc)` can run Python code and
    // fail; the earlier error then stays whole.
    Ref text(PyObject_Str(exc));
    if (!text) return -1;
    if (put(self, N._last_error, text.get()) < 0) return -1;
    // The bare class name is stored, for example "ValueError". `svc_sign_in_refused` compares this
    // text, so an exception class with another name does not match there, even if it is a
    // subclass.
    Ref kind = attr((PyObject *) Py_TYPE(exc), N.__name__);
    if (!kind) return -1;
    return put(self, N._last_error_kind, kind.get());
}

// Creates a loop thread with `target = self.<method>`, stores it in `field`
// and starts it.
int start_loop(PyObject *self, PyObject *method, const char *name, PyObject *field) {
    // The method is looked up through the instance, so an override in a subclass is what the
    // thread runs. The bound method also keeps the service alive for as long as the thread holds
    // it.
    Ref target = attr(self, method);
    if (!target) return -1;
    Ref thread = make_thread(target.get(), name);
    if (!thread) return -1;
    // The field is set before the thread starts, so the loop can already find its own thread there
    // when its first line runs.
    if (put(self, field, thread.get()) < 0) return -1;
    Ref r = call_method(thread.get(), N.start);
    return r ? 0 : -1;
}

// The recording body of one session: `run()` defined inside `start`, holding
// the service and the recorder (as the tuple `(service, recorder)`).
PyObject *recording_body(PyObject *closure, PyObject *) {
    // Both pointers are borrowed. The function object owns the tuple, and the tuple owns the
    // service and the recorder.
    PyObject *self = PyTuple_GET_ITEM(closure, 0);
    PyObject *recorder = PyTuple_GET_ITEM(closure, 1);
    Ref r = call_method(recorder, N.run);
    if (r) Py_RETURN_NONE;
    // KeyboardInterrupt, SystemExit and the like are handed on to the thread machinery and leave
    // no trace in the error fields. An ordinary exception is recorded and logged, and the thread
    // then ends normally.
    if (!pending_is_exception()) return nullptr;
    Caught caught;
    if (record_error(self, caught.exc()) < 0) return nullptr;
    if (log_exception("recording stopped on error") < 0) return nullptr;
    Py_RETURN_NONE;
}

// CPython keeps a pointer to this definition in every function object made from it, so it must
// have static lifetime.
PyMethodDef recording_body_def = {"run", (PyCFunction) recording_body, METH_NOARGS,
                                  "run()\n--\n\nRuns one recording session on its thread."};

PyObject *g_idle_default = nullptr;  // 30.0, the one default object of idle_interval_s
PyObject *g_stop_timeout = nullptr;  // 10.0, the default of stop's timeout
PyObject *g_wait_s = nullptr;        // 2.0, the session-id wait
PyObject *g_poll_s = nullptr;        // 0.02, the sleep between two looks at the session id

// These objects are kept for the process's life, so the entry points can pass them on as borrowed
// pointers. It needs the GIL, which guards the first-call test.
int init_defaults() {
    if (g_idle_default) return 0;
    g_idle_default = PyFloat_FromDouble(30.0);
    g_stop_timeout = PyFloat_FromDouble(10.0);
    g_wait_s = PyFloat_FromDouble(2.0);
    g_poll_s = PyFloat_FromDouble(0.02);
    return g_idle_default && g_stop_timeout && g_wait_s && g_poll_s ? 0 : -1;
}

// The body of `start` that runs while the lock is held.
PyObject *start_locked(PyObject *self, PyObject *note) {
    // `running` is read while the lock is held. `svc_running` takes no lock itself, and it must
    // stay that way because the lock is not reentrant. Of two simultaneous starts, the second
    // waits, finds the thread alive and returns False.
    Ref running = attr(self, N.running);
    if (!running) return nullptr;
    int on = truth(running.get());
    if (on < 0) return nullptr;
    if (on) Py_RETURN_FALSE;

    // The old error is cleared only once a new session is really attempted; a start refused
    // because one is running leaves it in place.
    if (put(self, N._last_error, Py_None) < 0 || put(self, N._last_error_kind, Py_None) < 0)
        return nullptr;

    Ref factory = attr(self, N._make_transport);
    if (!factory) return nullptr;
    Ref transport = call(factory.get());
    if (!transport) {
        // A factory that raises an ordinary exception makes `start` return False, with the reason
        // in the error fields. Nothing of the session has been stored by then, so there is nothing
        // to undo.
        if (!pending_is_exception()) return nullptr;
        Caught caught;
        if (record_error(self, caught.exc()) < 0) return nullptr;
        if (log_exception("could not build transport") < 0) return nullptr;
        Py_RETURN_FALSE;
    }

    Ref stream;
    // `stream` is optional: a transport without it is left alone. Where it exists it becomes the
    // opposite of the data saver's answer, and it is set before the recorder can run the
    // transport.
    int has = attr_opt(transport.get(), N.stream, stream);
    if (has < 0) return nullptr;
    if (has) {
        Ref saver = call_method(self, N._saver_on);
        if (!saver) return nullptr;
        int s = truth(saver.get());
        if (s < 0) return nullptr;
        if (set_attr(transport.get(), N.stream, s ? Py_False : Py_True) < 0) return nullptr;
    }

    Ref recorder_cls = global(N.Recorder);
    if (!recorder_cls) return nullptr;
    Ref storage = attr(self, N._storage);
    if (!storage) return nullptr;
    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    Ref idle = attr(self, N._idle_interval_s);
    if (!idle) return nullptr;
    // The names must stand in the same order as the values in the call below. All five values are
    // keywords, so `call` computes 6 - 1 - 5 = 0 positional arguments.
    Ref kw(PyTuple_Pack(5, N.transport, N.storage, N.serial, N.note, N.idle_interval_s));
    if (!kw) return nullptr;
    Ref recorder = call(recorder_cls.get(), {transport.get(), storage.get(), serial.get(), note, idle.get()},
                        kw.get());
    if (!recorder) return nullptr;

    // The body is tied to this recorder rather than to `self._recorder`, so a later session that
    // replaces the field cannot redirect this thread.
    Ref closure(PyTuple_Pack(2, self, recorder.get()));
    if (!closure) return nullptr;
    Ref body(PyCFunction_NewEx(&recording_body_def, closure.get(), nullptr));
    if (!body) return nullptr;
    Ref thread = make_thread(body.get(), "recorder");
    if (!thread) return nullptr;

    // Recorder, thread and start time are stored before the thread runs, and under the lock, so
    // `status` and `stop` see the three together.
    if (put(self, N._recorder, recorder.get()) < 0) return nullptr;
    if (put(self, N._thread, thread.get()) < 0) return nullptr;
    Ref now = wall_now();
    if (!now || put(self, N._started_at, now.get()) < 0) return nullptr;
    if (!call_method(thread.get(), N.start)) return nullptr;

    // Session-id wait: session id, deadline, thread, tested in this order.
    Ref mono = mono_now();
    if (!mono) return nullptr;
    // The monotonic clock keeps the wait independent of wall clock changes. Started at 100.0, it
    // ends once the clock reads 102.0 or more, after at most about 100 sleeps of 0.02 s.
    Ref deadline(PyNumber_Add(mono.get(), g_wait_s));
    if (!deadline) return nullptr;
    for (;;) {
        Ref sid = attr(recorder.get(), N.session_id);
        if (!sid) return nullptr;
        if (sid.get() != Py_None) break;
        Ref t = mono_now();
        if (!t) return nullptr;
        int before = PyObject_RichCompareBool(t.get(), deadline.get(), Py_LT);
        if (before < 0) return nullptr;
        if (!before) break;
        // A thread that has already ended cannot supply an id any more, so waiting longer would be
        // pointless. Neither this exit nor the deadline is an error: `start` carries on and can
        // still return True.
        Ref alive = call_method(thread.get(), N.is_alive);
        if (!alive) return nullptr;
        int a = truth(alive.get());
        if (a < 0) return nullptr;
        if (!a) break;
        Ref time = global(N.time);
        // The sleep gives up the GIL, which lets the recording thread move on and set its id. The
        // service's lock stays held.
        if (!time || !call_method(time.get(), N.sleep, {g_poll_s})) return nullptr;
    }

    // `stop` sets this event, so a new session needs a fresh one: with the old event, loops that
    // watch it would see a stop request at once. It must be in place before the loops start.
    Ref stop_event = make_sync(N.Event);
    if (!stop_event || put(self, N._snapshot_stop, stop_event.get()) < 0) return nullptr;
    if (start_loop(self, N._progress_loop, "progress", N._progress_thread) < 0) return nullptr;
    if (start_loop(self, N._wifi_loop, "wifi", N._wifi_thread) < 0) return nullptr;
    if (start_loop(self, N._keep_active_loop, "keep-active", N._active_thread) < 0) return nullptr;
    // Both marks are reset before the saver loop starts, so that it does not begin with times left
    // from an earlier session.
    if (put_float(self, N._saver_last_reading, 0.0) < 0) return nullptr;
    if (put_float(self, N._saver_last_progress, 0.0) < 0) return nullptr;
    if (start_loop(self, N._saver_loop, "datasaver", N._saver_thread) < 0) return nullptr;
    Ref enabled = attr(self, N._snapshots_enabled);
    if (!enabled) return nullptr;
    int snap = truth(enabled.get());
    if (snap < 0) return nullptr;
    if (snap && start_loop(self, N._snapshot_loop, "snapshots", N._snapshot_thread) < 0) return nullptr;

    // The id is read again because the wait may have ended without one; the log line then says
    // "session None".
    Ref sid = attr(recorder.get(), N.session_id);
    if (!sid) return nullptr;
    if (log_at(N.info, "recording started (session %s)", {sid.get()}) < 0) return nullptr;
    Py_RETURN_TRUE;
}

}  // namespace

// Only `storage` and `transport_factory` are required. No thread is started here: the fields just
// get their idle values, so that every later read finds an attribute.
TB_FASTCALL(svc_init) {
    static const char *const params[] = {"storage", "transport_factory", "serial", "robot_host",
                                         "snapshots", "idle_interval_s", "locate", "data_saver"};
    PyObject *a[8];
    if (bind_args("RecorderService.__init__", true, args, nargs, kwnames, params, 8, 2, a) < 0) return nullptr;
    if (init_defaults() < 0) return nullptr;
    // A default replaces an argument that was not given, not one given as None. So
    // `snapshots=None` is stored as None, which `start` reads as false, and no snapshot loop runs.
    PyObject *serial = a[2] ? a[2] : Py_None, *robot_host = a[3] ? a[3] : Py_None;
    PyObject *snapshots = a[4] ? a[4] : Py_True, *idle = a[5] ? a[5] : g_idle_default;
    PyObject *locate = a[6] ? a[6] : Py_None, *data_saver = a[7] ? a[7] : Py_None;

    if (put(self, N._storage, a[0]) < 0 || put(self, N._make_transport, a[1]) < 0 ||
        put(self, N._serial, serial) < 0 || put(self, N._snapshots_enabled, snapshots) < 0 ||
        put(self, N._idle_interval_s, idle) < 0 || put(self, N._data_saver, data_saver) < 0 ||
        put_float(self, N._saver_last_reading, 0.0) < 0 || put_float(self, N._saver_last_progress, 0.0) < 0 ||
        put(self, N._saver_thread, Py_None) < 0)
        return nullptr;
    Ref lock = make_sync(N.Lock);
    if (!lock || put(self, N._lock, lock.get()) < 0) return nullptr;
    if (put(self, N._recorder, Py_None) < 0 || put(self, N._thread, Py_None) < 0 ||
        put(self, N._started_at, Py_None) < 0 || put(self, N._last_error, Py_None) < 0 ||
        put(self, N._last_error_kind, Py_None) < 0 || put(self, N._last_session, Py_None) < 0)
        return nullptr;
    // One int object can serve all three counters because Python ints are immutable; counting up
    // stores a new object in the field.
    Ref zero(PyLong_FromLong(0));
    if (!zero || put(self, N._snapshots, zero.get()) < 0 || put(self, N._progress_reads, zero.get()) < 0 ||
        put(self, N._active_signals, zero.get()) < 0 || put(self, N._active_thread, Py_None) < 0)
        return nullptr;
    Ref stop_event = make_sync(N.Event);
    if (!stop_event || put(self, N._snapshot_stop, stop_event.get()) < 0) return nullptr;
    if (put(self, N._snapshot_thread, Py_None) < 0 || put_float(self, N._follow_from, 0.0) < 0 ||
        put(self, N._follow_before, Py_None) < 0)
        return nullptr;
    Ref wake = make_sync(N.Event);
    if (!wake || put(self, N._follow_wake, wake.get()) < 0) return nullptr;
    if (put(self, N._follow_thread, Py_None) < 0 || put(self, N._progress_thread, Py_None) < 0 ||
        put(self, N._wifi_thread, Py_None) < 0 || put_float(self, N._wifi_seen_at, 0.0) < 0)
        return nullptr;
    // The poller is made once here and `start` does not replace it, so it carries over from one
    // session to the next.
    Ref poller_cls = global(N.WifiPoller);
    if (!poller_cls) return nullptr;
    Ref poller = call(poller_cls.get());
    if (!poller || put(self, N._wifi_poller, poller.get()) < 0) return nullptr;
    if (put(self, N._robot_host, robot_host) < 0 || put(self, N._locate, locate) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Tells whether the recording thread is alive, not whether a session is stored: after a recording
// ends by itself, `_thread` is still set but the answer is False. The owned reference keeps the
// thread object valid if `stop` clears the field meanwhile.
TB_FASTCALL(svc_running) {
    if (bind_none("RecorderService.running", nargs, kwnames) < 0) return nullptr;
    Ref thread = attr(self, N._thread);
    if (!thread) return nullptr;
    if (thread.get() == Py_None) Py_RETURN_FALSE;
    return call_method(thread.get(), N.is_alive).release();
}

// Answers from the last recorded error, whether it came from the transport factory or from the
// recording itself. While a session runs the answer is False, and the next real start clears the
// kind.
TB_FASTCALL(svc_sign_in_refused) {
    if (bind_none("RecorderService.sign_in_refused", nargs, kwnames) < 0) return nullptr;
    Ref running = attr(self, N.running);
    if (!running) return nullptr;
    int on = truth(running.get());
    if (on < 0) return nullptr;
    if (on) Py_RETURN_FALSE;
    Ref kind = attr(self, N._last_error_kind);
    if (!kind) return nullptr;
    return PyObject_RichCompare(kind.get(), N.auth_error, Py_EQ);
}

// Keeps the lock for the whole start, including the factory call and the wait of up to 2 seconds,
// so `uptime`, `status` and `stop` block until then. On the early returns the destructor of `Held`
// gives the lock back and keeps the exception.
TB_FASTCALL(svc_start) {
    static const char *const params[] = {"note"};
    PyObject *a[1];
    if (bind_args("RecorderService.start", true, args, nargs, kwnames, params, 1, 0, a) < 0) return nullptr;
    if (init_defaults() < 0) return nullptr;
    Held held(self);
    if (!held.ok()) return nullptr;
    Ref result(start_locked(self, a[0] ? a[0] : Py_None));
    if (!result) return nullptr;
    if (held.release() < 0) return nullptr;
    return result.release();
}

// Works in two locked steps with the waiting between them. The first takes its own references to
// the recorder and thread; the second clears the fields. Joining under the lock would block
// `status` and `uptime` for up to the whole timeout.
TB_FASTCALL(svc_stop) {
    static const char *const params[] = {"timeout"};
    PyObject *a[1];
    if (bind_args("RecorderService.stop", true, args, nargs, kwnames, params, 1, 0, a) < 0) return nullptr;
    if (init_defaults() < 0) return nullptr;
    PyObject *timeout = a[0] ? a[0] : g_stop_timeout;
    Ref recorder, thread;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        Ref running = attr(self, N.running);
        if (!running) return nullptr;
        int on = truth(running.get());
        if (on < 0) return nullptr;
        if (!on) {
            if (held.release() < 0) return nullptr;
            Py_RETURN_FALSE;
        }
        recorder = attr(self, N._recorder);
        if (!recorder) return nullptr;
        thread = attr(self, N._thread);
        if (!thread) return nullptr;
        if (held.release() < 0) return nullptr;
    }
    // The event is set before the join, so that loops watching it can wind down while the recorder
    // is still stopping.
    Ref stop_event = attr(self, N._snapshot_stop);
    if (!stop_event || !call_method(stop_event.get(), N.set)) return nullptr;
    if (!call_method(recorder.get(), N.stop)) return nullptr;
    Ref kw(PyTuple_Pack(1, N.timeout));
    // The timeout goes by keyword: the stack holds the thread and the value, and 2 - 1 leaves the
    // thread as the one positional entry. `join` also returns normally when the time runs out, so
    // True from `stop` does not prove that the thread has ended.
    if (!kw || !call_method(thread.get(), N.join, {timeout}, kw.get())) return nullptr;
    {
        Held held(self);
        if (!held.ok()) return nullptr;
        // The id is read after the join, so one that was set late is still kept. It is stored in
        // the same locked step that clears the recorder, because `status` switches to
        // `_last_session` once there is no recorder.
        Ref sid = attr(recorder.get(), N.session_id);
        if (!sid || put(self, N._last_session, sid.get()) < 0) return nullptr;
        // The recording thread may have ended early and another caller may
        // have started a new session meanwhile: its fields stay in place.
        Ref current = attr(self, N._thread);
        if (!current) return nullptr;
        // Identity is the test, so two overlapping stops also work out: the second finds None
        // here, not its thread, and leaves the fields alone.
        if (current.get() == thread.get() &&
            (put(self, N._recorder, Py_None) < 0 || put(self, N._thread, Py_None) < 0 ||
             put(self, N._started_at, Py_None) < 0))
            return nullptr;
        if (held.release() < 0) return nullptr;
    }
    if (log_at(N.info, "recording stopped") < 0) return nullptr;
    Py_RETURN_TRUE;
}

// Gives None both when there is no recorder and when the recorder has no `transport` attribute;
// other errors from the lookup are passed on.
TB_FASTCALL(svc_transport) {
    if (bind_none("RecorderService._transport", nargs, kwnames) < 0) return nullptr;
    Ref recorder = attr(self, N._recorder);
    if (!recorder) return nullptr;
    int t = truth(recorder.get());
    if (t < 0) return nullptr;
    if (!t) Py_RETURN_NONE;
    return attr_or_none(recorder.get(), N.transport).release();
}

// Asks the `data_saver` callable anew on every call, so a changed setting shows at the next
// question. Without a callable the saver counts as off.
TB_FASTCALL(svc_saver_on) {
    if (bind_none("RecorderService._saver_on", nargs, kwnames) < 0) return nullptr;
    Ref saver = attr(self, N._data_saver);
    if (!saver) return nullptr;
    if (saver.get() == Py_None) Py_RETURN_FALSE;
    Ref result = call(saver.get());
    // A failed call and a failed truth test both become -1, so one branch treats them alike: an
    // ordinary exception means off, and anything else is passed on.
    int on = result ? truth(result.get()) : -1;
    if (on < 0) {
        if (!pending_is_exception()) return nullptr;
        PyErr_Clear();
        Py_RETURN_FALSE;
    }
    return PyBool_FromLong(on);
}

// Asks `locate` for the robot's address and returns its answer without storing it in any field;
// using it is up to the caller. The lock is not taken, so a slow search does not hold up the other
// operations.
TB_FASTCALL(svc_rediscover) {
    if (bind_none("RecorderService.rediscover", nargs, kwnames) < 0) return nullptr;
    Ref serial = attr(self, N._serial);
    if (!serial) return nullptr;
    int has_serial = truth(serial.get());
    if (has_serial < 0) return nullptr;
    if (!has_serial) Py_RETURN_NONE;
    Ref locate = attr(self, N._locate);
    if (!locate) return nullptr;
    if (locate.get() == Py_None) Py_RETURN_NONE;
    // The fields are read again at each use, as the Python expressions would do, so a change made
    // by another thread in between is picked up.
    if (!(serial = attr(self, N._serial))) return nullptr;
    if (log_at(N.info, "looking for %s at a new address", {serial.get()}) < 0) return nullptr;
    if (!(locate = attr(self, N._locate)) || !(serial = attr(self, N._serial))) return nullptr;
    Ref found = call(locate.get(), {serial.get()});
    if (!found) {
        if (!pending_is_exception()) return nullptr;
        // A search that fails is logged and then looks to the caller like one with nothing to
        // search for: both give None.
        Caught caught;
        if (log_exception("rediscovery failed") < 0) return nullptr;
        Py_RETURN_NONE;
    }
    int ok = truth(found.get());
    if (ok < 0) return nullptr;
    if (ok) {
        if (!(serial = attr(self, N._serial))) return nullptr;
        if (log_at(N.info, "found %s at %s", {serial.get(), found.get()}) < 0) return nullptr;
    }
    // A false result, such as None or an empty string, is not logged as found but is still
    // returned as it is.
    return found.release();
}

TB_FASTCALL(svc_close) {
    if (bind_none("RecorderService.close", nargs, kwnames) < 0) return nullptr;
    Ref running = attr(self, N.running);
    if (!running) return nullptr;
    int on = truth(running.get());
    if (on < 0) return nullptr;
    // Calling through `self` respects an overridden `stop` and uses its default timeout. The
    // result is ignored, so a session that ends between the test and this call does no harm, and
    // closing twice is fine.
    if (on && !call_method(self, N.stop)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace tb
