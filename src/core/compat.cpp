// The version differences that need more than a line.
#include "compat.hpp"

namespace tb::compat {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

PyObject *g_watched_dict = nullptr;
void (*g_on_change)() = nullptr;

int on_dict_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    // The comparison limits the callback to the dictionary registered last: another successful
    // watch() overwrites both globals, after which events from an earlier dictionary are ignored.
    if (dict == g_watched_dict && g_on_change) g_on_change();
    return 0;
}

}  // namespace

bool watch(PyObject *dict, void (*watched)()) {
    int id = PyDict_AddWatcher(on_dict_event);
    if (id < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        // Gives the id back, since the interpreter has only a few watcher slots.
        PyDict_ClearWatcher(id);
        return false;
    }
    g_watched_dict = dict;
    g_on_change = watched;
    return true;
}
#else
bool watch(PyObject *, void (*)()) { return false; }
#endif

}  // namespace tb::compat
