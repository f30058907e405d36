// The module tamberlo.service: its namespace in the documented order (the standard
// facilities, the host package's modules, the logger and the type alias, the constants, the
// class RecorderService, the timing functions between their constants, the notice), made once
// when the module loads.
#include <iterator>

#include "names.hpp"
#include "operations.hpp"

namespace tb {

namespace {

// The areas whose operations the module holds.
const Operations kAreas[] = {
    session_operations, rediscovery_operations, snapshot_operations, follow_up_operations,
    progress_operations, keep_active_operations, wifi_operations, saver_operations, report_operations,
    timing_operations,
};

// The class's namespace in its documented order.
#define TB_LAYOUT_ENTRY(n) &op::n,
const Op *const kClassLayout[] = {TB_CLASS(TB_LAYOUT_ENTRY)};
#undef TB_LAYOUT_ENTRY

const Text kLogging{"logging"};
const Text kCallable{"Callable"};
const Text kTransport{"Transport"};

constexpr const char *kClassDoc =
    "The recording service of one robot: its sessions, their background loops and the reports.";
constexpr const char *kNotice =
    "tamberlo.service: the recording service of one networked household robot. Compiled for speed; "
    "behaves as a plain Python module.";

struct Constant {
    const char *name;
    double value;
};

// Sets the module attribute `name` to `value`, taking its reference; -1 on error.
int put(PyObject *m, const char *name, PyObject *value) {
    Ref v(value);
    return v ? PyObject_SetAttrString(m, name, v.get()) : -1;
}

int put_constants(PyObject *m, std::initializer_list<Constant> constants) {
    for (const Constant &c : constants)
        if (put(m, c.name, PyFloat_FromDouble(c.value)) < 0) return -1;
    return 0;
}

int put_function(PyObject *m, const char *name) { return put(m, name, make_function(name).release()); }

// `from <module> import <name>`, a new reference.
PyObject *import_from(const char *module_name, const char *name) {
    Ref fromlist(Py_BuildValue("(s)", name));
    if (!fromlist) return nullptr;
    Ref mod(PyImport_ImportModuleLevel(module_name, nullptr, nullptr, fromlist.get(), 0));
    return mod ? PyObject_GetAttrString(mod.get(), name) : nullptr;
}

int fill(PyObject *m) {
    if (Text::make_all() < 0 || Keywords::make_all() < 0 || Number::make_all() < 0) return -1;
    module.globals = Py_NewRef(PyModule_GetDict(m));
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    module.builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
    if (!(module.import_func = PyDict_GetItemString(module.builtins, "__import__"))) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return -1;
    }
    Py_INCREF(module.import_func);

    // The standard facilities and the host package's modules.
    if (put(m, "logging", PyImport_ImportModule("logging")) < 0 ||
        put(m, "threading", PyImport_ImportModule("threading")) < 0 ||
        put(m, "time", PyImport_ImportModule("time")) < 0 ||
        put(m, "Callable", import_from("collections.abc", "Callable")) < 0 ||
        put(m, "keep_active", import_from("tamberlo", "keep_active")) < 0 ||
        put(m, "Recorder", import_from("tamberlo.recorder", "Recorder")) < 0 ||
        put(m, "Storage", import_from("tamberlo.storage", "Storage")) < 0 ||
        put(m, "Transport", import_from("tamberlo.transport", "Transport")) < 0 ||
        put(m, "WifiPoller", import_from("tamberlo.wifi", "WifiPoller")) < 0)
        return -1;

    // log = logging.getLogger(__name__); TransportFactory = Callable[[], Transport]
    Ref logging = global(kLogging);
    Ref name = attr(m, id::dunder_name);
    if (!logging || !name || put(m, "log", PyObject_CallMethod(logging.get(), "getLogger", "O", name.get())) < 0)
        return -1;
    Ref callable = global(kCallable);
    Ref transport = global(kTransport);
    Ref no_arguments(PyList_New(0));
    if (!callable || !transport || !no_arguments) return -1;
    Ref key = tuple({no_arguments.get(), transport.get()});
    if (!key || put(m, "TransportFactory", PyObject_GetItem(callable.get(), key.get())) < 0) return -1;

    // The constants of the service's schedules.
    if (put_constants(m, {{"QUIET_SECONDS", 60.0}, {"SNAPSHOT_INTERVAL_S", 300.0}}) < 0 ||
        put(m, "FOLLOW_UP_AT_S", Py_BuildValue("(ddddd)", 3.0, 8.0, 15.0, 30.0, 60.0)) < 0 ||
        put_constants(m, {{"WIFI_WORKING_EVERY_S", 10.0}, {"WIFI_KNOWN_S", 3600.0}, {"PROGRESS_EVERY_S", 30.0},
                          {"PROGRESS_FRESH_S", 20.0}, {"PARKED_PROGRESS_FRESH_S", 300.0},
                          {"WORKING_REPORT_MAX_AGE_S", 180.0}, {"SAVER_TICK_S", 10.0},
                          {"SAVER_WORKING_EVERY_S", 20.0}, {"SAVER_AWAKE_EVERY_S", 120.0},
                          {"SAVER_PROGRESS_EVERY_S", 120.0}, {"HEARTBEAT_MAX_AGE_S", 120.0}}) < 0)
        return -1;
    Ref keep_active = global(id::keep_active);
    if (!keep_active || put(m, "KEEP_ACTIVE_EVERY_S", PyObject_GetAttrString(keep_active.get(), "KEEP_ACTIVE_EVERY_S")) < 0)
        return -1;

    // The class, made with the defaults as the constants stand now.
    if (make_operations(kAreas) < 0 ||
        put(m, "RecorderService", make_class("RecorderService", kClassDoc, kClassLayout).release()) < 0)
        return -1;

    // The timing functions, each after the constants it reads.
    if (put_constants(m, {{"SEARCH_AFTER_S", 90.0}, {"REDISCOVER_AFTER_S", 600.0}, {"REDISCOVER_MAX_S", 1800.0},
                          {"SUPERVISE_INTERVAL_S", 60.0}, {"DEAF_AFTER_S", 120.0}, {"SILENT_AFTER_S", 900.0},
                          {"RECONNECT_EVERY_S", 300.0}, {"RECONNECT_MAX_S", 1800.0}}) < 0 ||
        put_function(m, "reconnect_wait") < 0 ||
        put_constants(m, {{"RESTART_AFTER_ERROR_S", 60.0}, {"RESTART_AFTER_ERROR_MAX_S", 900.0}}) < 0 ||
        put(m, "TELL_AFTER_RESTARTS", PyLong_FromLong(3)) < 0 || put_function(m, "restart_after_error_wait") < 0 ||
        put_function(m, "needs_restart_after_error") < 0 || put_function(m, "needs_reconnect") < 0 ||
        put_function(m, "rediscovery_wait") < 0 || put_function(m, "needs_rediscovery") < 0)
        return -1;

    if (put(m, "__notice__", PyUnicode_FromString(kNotice)) < 0) return -1;
    return watch_globals();
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "service", "The recording service of one networked household robot.",
                          -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace tb

PyMODINIT_FUNC PyInit_service() {
    PyObject *m = PyModule_Create(&tb::kModuleDef);
    if (m && tb::fill(m) < 0) Py_CLEAR(m);
    return m;
}
