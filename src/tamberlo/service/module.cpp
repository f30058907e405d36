// The module surface of tamberlo.service: its globals in their order, the
// class RecorderService and its operations in theirs.
#include <nanobind/nanobind.h>

#include <string>

#include "ops.hpp"

namespace tb {

// Builds the Python module at import. The init function calls fill_module, which interns the
// names, takes the module's dict as g_globals, and then stores imports, constants and
// RecorderService as attributes one after another. Later steps look up what earlier ones stored,
// so moving a step can break the import: the class, for one, needs PROGRESS_FRESH_S for a default.
// The helpers signal failure by a null result or -1 with a Python exception set, and the init
// function turns that into a failed import.
PyObject *g_fresh_default = nullptr;

namespace {

using Fast = PyObject *(*) (PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

struct Op {
    const char *name;
    Fast fn;
    // Pasted straight after `$self`, so a non-empty text starts with a comma. Null makes
    // make_class write the text itself, from the value of PROGRESS_FRESH_S.
    const char *params;  // the text signature's parameters after self
    const char *doc;
};

// The operations in the order the class defines them. `running` is a
// property; `_progress_is_fresh` gets its default's text when the class is made.
const Op kOps[] = {
    {"running", svc_running, "", "Whether the recording thread is alive."},
    {"sign_in_refused", svc_sign_in_refused, "", "Whether the last session ended because sign-in was refused."},
    {"start", svc_start, ", note=None", "Start a recording session; True when this call started one."},
    {"stop", svc_stop, ", timeout=10.0", "Stop the running session; True when this call stopped one."},
    {"_transport", svc_transport, "", "The robot link of the current session, or None."},
    {"_snapshot_once", svc_snapshot_once, ", wifi=True", "Take and store one status snapshot."},
    {"_job_flags", svc_job_flags, "", "The newest stored job flags, or None."},
    {"follow_up", svc_follow_up, "", "Ask for a short burst of extra status snapshots."},
    {"_follow_loop", svc_follow_loop, ", stop", "Body of the follow-up thread."},
    {"_job_flags_moved", svc_job_flags_moved, ", before", "Whether the stored job flags differ from before."},
    {"_job_phase", svc_job_phase, "", "The robot's job phase from the store: 'working', 'parked' or None."},
    {"_progress_is_fresh", svc_progress_is_fresh, nullptr, "Whether a recent job-progress sample is stored."},
    {"progress_once", svc_progress_once, "", "Read and store the job progress when it is due."},
    {"_store_progress", svc_store_progress, ", session, transport", "Read the job progress and store it."},
    {"_progress_loop", svc_progress_loop, "", "Body of the progress thread."},
    {"keep_active_once", svc_keep_active_once, "", "Tell the robot that an app is active while a job runs."},
    {"_keep_active_loop", svc_keep_active_loop, "", "Body of the keep-active thread."},
    {"wifi_once", svc_wifi_once, "", "Ask the robot for its Wi-Fi details and stamp them on the session."},
    {"_wifi_loop", svc_wifi_loop, "", "Body of the Wi-Fi thread."},
    {"_snapshot_loop", svc_snapshot_loop, "", "Body of the snapshot thread."},
    {"_saver_on", svc_saver_on, "", "Whether data saver mode is on."},
    {"_robot_awake", svc_robot_awake, "", "Whether the newest stored heartbeat says the robot is awake."},
    {"_saver_tick", svc_saver_tick, ", now=None", "One step of the data saver schedule."},
    {"_saver_loop", svc_saver_loop, "", "Body of the data saver thread."},
    {"health", svc_health, "", "The health report of the robot link."},
    {"uptime", svc_uptime, "", "Seconds since the current recording started, 0.0 when none has."},
    {"rediscover", svc_rediscover, "", "Ask the host's locate for the robot's current address."},
    {"status", svc_status, "", "The status report of the service."},
    {"close", svc_close, "", "Stop a running session; the explicit end of the service."},
};

// Only text for the docstring: the call hands raw arguments to svc_init, so a change here alters
// what inspect.signature shows and not what is accepted.
constexpr const char *kInitParams =
    ", storage, transport_factory, serial=None, robot_host=None, snapshots=True, "
    "idle_interval_s=30.0, locate=None, data_saver=None";

// Makes a method descriptor of `cls` for `fn`, whose docstring carries the
// text signature that inspect.signature reads. The definition lives as long
// as the process.
Ref method(PyObject *cls, const char *name, Fast fn, const std::string &params, const char *doc) {
    // For `stop` this gives `stop($self, timeout=10.0)`, a line with two dashes, a blank line and
    // the doc. CPython splits the text there into __text_signature__ and __doc__, but only when it
    // starts with the method's own name and a bracket.
    std::string text = std::string(name) + "($self" + params + ")\n--\n\n" + doc;
    // The flags tell the interpreter the real signature behind the cast, so they must match Fast.
    // The descriptor keeps a pointer to this definition, not a copy, so neither it nor its text
    // may be freed.
    auto *def = new PyMethodDef{name, (PyCFunction) (void (*)(void)) fn, METH_FASTCALL | METH_KEYWORDS,
                                nullptr};
    def->ml_doc = (new std::string(std::move(text)))->c_str();
    return Ref(PyDescr_NewMethod((PyTypeObject *) cls, def));
}

// Builds RecorderService as a plain class (`type(name, (object,), ns)`) and
// binds the operations onto it in their order.
Ref make_class() {
    Ref ns(PyDict_New());
    if (!ns) return Ref();
    Ref modname(PyUnicode_FromString("tamberlo.service"));
    Ref qualname(PyUnicode_FromString("RecorderService"));
    Ref doc(PyUnicode_FromString(
        "The recording service of one robot: sessions, their background loops and reports."));
    if (!modname || !qualname || !doc) return Ref();
    // Without `__module__` in the namespace, type() would take the name from the globals of
    // whichever Python frame is running the import.
    if (PyDict_SetItemString(ns.get(), "__module__", modname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0)
        return Ref();
    Ref bases(PyTuple_Pack(1, (PyObject *) &PyBaseObject_Type));
    if (!bases) return Ref();
    Ref cls(PyObject_CallFunction((PyObject *) &PyType_Type, "OOO", qualname.get(), bases.get(), ns.get()));
    if (!cls) return Ref();

    // Setting the attribute through the type also updates its __init__ slot; writing into the
    // type's dict directly would leave object's initialiser in use.
    Ref init = method(cls.get(), "__init__", svc_init, kInitParams, "Create a service for one robot.");
    if (!init || PyObject_SetAttrString(cls.get(), "__init__", init.get()) < 0) return Ref();

    // The lookup returns a borrowed reference and tells a missing key from a failed lookup only by
    // the error indicator, so the NameError for a missing key is raised by hand.
    g_fresh_default = PyDict_GetItemWithError(g_globals, N.PROGRESS_FRESH_S);
    if (!g_fresh_default) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'PROGRESS_FRESH_S' is not defined");
        return Ref();
    }
    // This reference is kept for good. Like a default in a Python `def`, it is fixed now:
    // rebinding PROGRESS_FRESH_S on the module later does not change it.
    Py_INCREF(g_fresh_default);
    Ref fresh_repr(PyObject_Repr(g_fresh_default));
    if (!fresh_repr) return Ref();
    // The text belongs to fresh_repr, which therefore has to outlive the loop.
    const char *fresh_text = PyUnicode_AsUTF8(fresh_repr.get());
    if (!fresh_text) return Ref();

    for (const Op &op : kOps) {
        // With PROGRESS_FRESH_S at 20.0 the null entry becomes `, within_s=20.0`.
        std::string params = op.params ? op.params : std::string(", within_s=") + fresh_text;
        Ref descr = method(cls.get(), op.name, op.fn, params, op.doc);
        if (!descr) return Ref();
        // The property takes the descriptor as its getter, so reading `service.running` calls
        // svc_running with the instance and no arguments.
        if (std::string(op.name) == "running") {
            Ref prop(PyObject_CallFunctionObjArgs((PyObject *) &PyProperty_Type, descr.get(), nullptr));
            if (!prop) return Ref();
            descr = std::move(prop);
        }
        if (PyObject_SetAttrString(cls.get(), op.name, descr.get()) < 0) return Ref();
    }
    return cls;
}

// Sets module attribute `name` to `value` (stolen); -1 on error.
int put(PyObject *m, const char *name, PyObject *value) {
    // Accepting a null value lets callers nest the expression that makes it: its exception is
    // still set and only needs passing on.
    Ref v(value);
    if (!v) return -1;
    return PyObject_SetAttrString(m, name, v.get());
}

// `from <module> import <name>` as a new reference.
PyObject *import_from(const char *module, const char *name) {
    // The non-empty fromlist makes the import return the named module itself; without it,
    // `tamberlo.recorder` would yield the top package `tamberlo`. It also lets `keep_active` be
    // found when it is a submodule that has not been loaded yet.
    Ref fromlist(Py_BuildValue("(s)", name));
    if (!fromlist) return nullptr;
    Ref mod(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

int fill_module(PyObject *m) {
    if (init_names() < 0 || init_texts() < 0) return -1;
    // The dict is borrowed from the module, hence the added reference. It is the same dict that
    // put() fills through the module object, so new attributes show up in g_globals at once.
    g_globals = PyModule_GetDict(m);
    Py_INCREF(g_globals);

    if (put(m, "logging", PyImport_ImportModule("logging")) < 0 ||
        put(m, "threading", PyImport_ImportModule("threading")) < 0 ||
        put(m, "time", PyImport_ImportModule("time")) < 0 ||
        put(m, "Callable", import_from("collections.abc", "Callable")) < 0)
        return -1;
    if (put(m, "keep_active", import_from("tamberlo", "keep_active")) < 0 ||
        put(m, "Recorder", import_from("tamberlo.recorder", "Recorder")) < 0 ||
        put(m, "Storage", import_from("tamberlo.storage", "Storage")) < 0 ||
        put(m, "Transport", import_from("tamberlo.transport", "Transport")) < 0 ||
        put(m, "WifiPoller", import_from("tamberlo.wifi", "WifiPoller")) < 0)
        return -1;

    Ref logging = global(N.logging);
    if (!logging) return -1;
    Ref modname = attr(m, N.__name__);
    if (!modname || put(m, "log", PyObject_CallMethod(logging.get(), "getLogger", "O", modname.get())) < 0)
        return -1;

    // TransportFactory = Callable[[], Transport]
    Ref callable = global(N.Callable);
    Ref transport = global(N.Transport);
    if (!callable || !transport) return -1;
    Ref empty(PyList_New(0));
    if (!empty) return -1;
    // Subscripting with the pair (empty list, Transport) is what `Callable[[], Transport]` does;
    // the empty list means no parameters.
    Ref key(PyTuple_Pack(2, empty.get(), transport.get()));
    if (!key || put(m, "TransportFactory", PyObject_GetItem(callable.get(), key.get())) < 0) return -1;

    // There are two tables because the FOLLOW_UP_AT_S tuple goes between them in the module's
    // order.
    struct Const { const char *name; double value; };
    static const Const first[] = {{"QUIET_SECONDS", 60.0}, {"SNAPSHOT_INTERVAL_S", 300.0}};
    for (const Const &c : first)
        if (put(m, c.name, PyFloat_FromDouble(c.value)) < 0) return -1;
    if (put(m, "FOLLOW_UP_AT_S", Py_BuildValue("(ddddd)", 3.0, 8.0, 15.0, 30.0, 60.0)) < 0) return -1;
    static const Const rest[] = {
        {"WIFI_WORKING_EVERY_S", 10.0},     {"WIFI_KNOWN_S", 3600.0},
        {"PROGRESS_EVERY_S", 30.0},         {"PROGRESS_FRESH_S", 20.0},
        {"PARKED_PROGRESS_FRESH_S", 300.0}, {"WORKING_REPORT_MAX_AGE_S", 180.0},
        {"SAVER_TICK_S", 10.0},             {"SAVER_WORKING_EVERY_S", 20.0},
        {"SAVER_AWAKE_EVERY_S", 120.0},     {"SAVER_PROGRESS_EVERY_S", 120.0},
        {"HEARTBEAT_MAX_AGE_S", 120.0},
    };
    for (const Const &c : rest)
        if (put(m, c.name, PyFloat_FromDouble(c.value)) < 0) return -1;
    Ref keep_active = global(N.keep_active);
    if (!keep_active || put(m, "KEEP_ACTIVE_EVERY_S", PyObject_GetAttr(keep_active.get(), N.KEEP_ACTIVE_EVERY_S)) < 0)
        return -1;

    if (put(m, "RecorderService", make_class().release()) < 0) return -1;
    if (add_timing(m) < 0) return -1;
    return put(m, "__notice__",
               PyUnicode_FromString("tamberlo.service: the recording service of one networked household "
                                    "robot. Compiled for speed; behaves as a plain Python module."));
}

}  // namespace
}  // namespace tb

NB_MODULE(service, m) {
    // python_error takes over the pending exception, so fill_module must not return -1 without one
    // set.
    if (tb::fill_module(m.ptr()) < 0) throw nanobind::python_error();
}
