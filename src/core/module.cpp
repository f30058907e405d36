// The module tamberlo.service, made once when it loads. Its namespace, in the documented order:
// the standard facilities and the host package's modules (kImports), the logger and the type
// alias, the constants of the areas in kBeforeClass (each area's in the order of its table), the
// class RecorderService (its operations in the order of names.hpp's TB_CLASS), the constants and
// functions of the areas in kAfterClass, and the notice.
#include "names.hpp"
#include "operations.hpp"

namespace tb {

namespace {

const Text kLogging{"logging"};
const Text kCallable{"Callable"};
const Text kStorage{"Storage"};
const Text kTransport{"Transport"};
const Text kGetLogger{"getLogger"};

// The standard facilities and the host package's modules, in the order of the namespace:
// `import <name>` when `from` is null, `from <from> import <name>` otherwise.
struct Import {
    const Text &name;
    const char *from;
};
const Import kImports[] = {
    {kLogging, nullptr},
    {id::threading, nullptr},
    {id::time, nullptr},
    {kCallable, "collections.abc"},
    {id::keep_active, "tamberlo"},
    {id::Recorder, "tamberlo.recorder"},
    {kStorage, "tamberlo.storage"},
    {kTransport, "tamberlo.transport"},
    {id::WifiPoller, "tamberlo.wifi"},
};

// The areas, in the order the namespace lists what their tables put in it: before the class,
// the constants from QUIET_SECONDS to KEEP_ACTIVE_EVERY_S; after it, the timing constants with
// the timing functions between them. An area that puts nothing there stands anywhere.
const Area kBeforeClass[] = {
    report_area, snapshot_area,    follow_up_area, wifi_area,        progress_area,
    saver_area,  keep_active_area, session_area,   rediscovery_area,
};
const Area kAfterClass[] = {timing_area};

// The class's namespace in its documented order.
#define TB_LAYOUT_ENTRY(n) &op::n,
const Op *const kClassLayout[] = {TB_CLASS(TB_LAYOUT_ENTRY)};
#undef TB_LAYOUT_ENTRY

constexpr const char *kClassDoc =
    "The recording service of one robot: its sessions, their background loops and the reports.";
constexpr const char *kNotice =
    "tamberlo.service: the recording service of one networked household robot. Compiled for speed; "
    "behaves as a plain Python module.";

// Sets the module attribute `name` to `value`, taking its reference; -1 on error.
int put(PyObject *m, PyObject *name, PyObject *value) {
    Ref v(value);
    return v ? PyObject_SetAttr(m, name, v.get()) : -1;
}

int put(PyObject *m, const char *name, PyObject *value) {
    Ref v(value);
    return v ? PyObject_SetAttrString(m, name, v.get()) : -1;
}

// `import <name>` or `from <from> import <name>`, a new reference.
PyObject *import(const Import &entry) {
    if (!entry.from) return PyImport_Import(entry.name);
    Ref fromlist = tuple({entry.name.get()});
    if (!fromlist) return nullptr;
    Ref mod(PyImport_ImportModuleLevel(entry.from, nullptr, nullptr, fromlist.get(), 0));
    return mod ? PyObject_GetAttr(mod.get(), entry.name) : nullptr;
}

// Puts the constants and functions of the areas' tables into the namespace, in their order; -1
// on error. The functions must have been made.
int put_areas(PyObject *m, std::span<const Area> areas) {
    for (const Area &area : areas) {
        for (const Row &row : area) {
            if (row.constant) {
                if (put(m, *row.constant, row.constant->value().release()) < 0) return -1;
            } else if (row.operation.role == Role::function) {
                if (put(m, *row.operation.id, make_function(row.operation).release()) < 0) return -1;
            }
        }
    }
    return 0;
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

    for (const Import &entry : kImports)
        if (put(m, entry.name, import(entry)) < 0) return -1;

    // log = logging.getLogger(__name__); TransportFactory = Callable[[], Transport]
    Ref logging = global(kLogging);
    Ref name = attr(m, id::dunder_name);
    if (!logging || !name || put(m, id::log, call_method(logging.get(), kGetLogger, {name.get()}).release()) < 0)
        return -1;
    Ref callable = global(kCallable);
    Ref transport = global(kTransport);
    Ref no_arguments(PyList_New(0));
    if (!callable || !transport || !no_arguments) return -1;
    Ref key = tuple({no_arguments.get(), transport.get()});
    if (!key || put(m, "TransportFactory", PyObject_GetItem(callable.get(), key.get())) < 0) return -1;

    // The constants before the class; the class, made with the defaults as those stand now; the
    // timing constants and functions.
    if (put_areas(m, kBeforeClass) < 0 || make_operations(kBeforeClass) < 0 || make_operations(kAfterClass) < 0 ||
        put(m, id::RecorderService, make_class(kClassDoc, kClassLayout).release()) < 0 || put_areas(m, kAfterClass) < 0)
        return -1;

    if (put(m, "__notice__", PyUnicode_FromString(kNotice)) < 0) return -1;
    return watch_globals();
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT,
                          "service",
                          "The recording service of one networked household robot.",
                          -1,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

}  // namespace tb

PyMODINIT_FUNC PyInit_service() {
    PyObject *m = PyModule_Create(&tb::kModuleDef);
    if (m && tb::fill(m) < 0) Py_CLEAR(m);
    return m;
}
