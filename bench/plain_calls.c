/* Three operations of RecorderService whose work is only calls into Python (`running`,
 * `sign_in_refused`, `rediscover`), written as plainly as the C API allows: the attribute reads
 * and calls of their Python form, one for one, through PyObject_GetAttr and the vectorcall
 * helpers, with names interned once. bench_vs_python.py compiles this file and times the
 * service's own operations beside it: what the service adds over these is its own cost.
 *
 * new_float(x) is the floor of a timing function's call: a C function taking its arguments the
 * same way (vectorcall, keywords allowed) that only returns a new float.
 *
 * install(cls, module) puts the three on `cls` (`running` as a property, the others as
 * methods, as the service's class holds them); `module` is where `log` is read at each call.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *g_module;
static PyObject *s_thread, *s_is_alive, *s_running, *s_last_error_kind, *s_authentication_error;
static PyObject *s_serial, *s_locate, *s_log, *s_info, *s_exception;
static PyObject *s_looking, *s_failed, *s_found;

static PyObject *running(PyObject *self, PyObject *unused) {
    PyObject *thread = PyObject_GetAttr(self, s_thread);
    if (!thread) return NULL;
    if (thread == Py_None) {
        Py_DECREF(thread);
        Py_RETURN_FALSE;
    }
    PyObject *alive = PyObject_CallMethodNoArgs(thread, s_is_alive);
    Py_DECREF(thread);
    return alive;
}

static PyObject *sign_in_refused(PyObject *self, PyObject *unused) {
    PyObject *on = PyObject_GetAttr(self, s_running);
    if (!on) return NULL;
    int yes = PyObject_IsTrue(on);
    Py_DECREF(on);
    if (yes < 0) return NULL;
    if (yes) Py_RETURN_FALSE;
    PyObject *kind = PyObject_GetAttr(self, s_last_error_kind);
    if (!kind) return NULL;
    PyObject *refused = PyObject_RichCompare(kind, s_authentication_error, Py_EQ);
    Py_DECREF(kind);
    return refused;
}

/* log.<level>(text, *args) with `log` read from the module now; 0, or -1 with an exception. */
static int log_(PyObject *level, PyObject *text, PyObject *a, PyObject *b) {
    PyObject *log = PyObject_GetAttr(g_module, s_log);
    if (!log) return -1;
    PyObject *args[] = {log, text, a, b};
    size_t n = 2 + (a != NULL) + (b != NULL);
    PyObject *r = PyObject_VectorcallMethod(level, args, n, NULL);
    Py_DECREF(log);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

static PyObject *rediscover(PyObject *self, PyObject *unused) {
    PyObject *serial = PyObject_GetAttr(self, s_serial);
    if (!serial) return NULL;
    int has = PyObject_IsTrue(serial);
    Py_DECREF(serial);
    if (has <= 0) return has < 0 ? NULL : Py_NewRef(Py_None);
    PyObject *locate = PyObject_GetAttr(self, s_locate);
    if (!locate) return NULL;
    int none = locate == Py_None;
    Py_DECREF(locate);
    if (none) Py_RETURN_NONE;

    if (!(serial = PyObject_GetAttr(self, s_serial))) return NULL;
    int rc = log_(s_info, s_looking, serial, NULL);
    Py_DECREF(serial);
    if (rc < 0) return NULL;

    if (!(locate = PyObject_GetAttr(self, s_locate))) return NULL;
    if (!(serial = PyObject_GetAttr(self, s_serial))) {
        Py_DECREF(locate);
        return NULL;
    }
    PyObject *found = PyObject_CallOneArg(locate, serial);
    Py_DECREF(locate);
    Py_DECREF(serial);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return NULL;
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *exc = PyErr_GetRaisedException();
#else
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
        if (tb) PyException_SetTraceback(exc, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
#endif
        PyObject *before = PyErr_GetHandledException();
        PyErr_SetHandledException(exc);
        rc = log_(s_exception, s_failed, NULL, NULL);
        PyErr_SetHandledException(before);
        Py_XDECREF(before);
        Py_DECREF(exc);
        if (rc < 0) return NULL;
        Py_RETURN_NONE;
    }
    int ok = PyObject_IsTrue(found);
    if (ok > 0) {
        if (!(serial = PyObject_GetAttr(self, s_serial))) ok = -1;
        else {
            ok = log_(s_info, s_found, serial, found) < 0 ? -1 : 1;
            Py_DECREF(serial);
        }
    }
    if (ok < 0) {
        Py_DECREF(found);
        return NULL;
    }
    return found;
}

static PyMethodDef g_methods[] = {
    {"running", running, METH_NOARGS, "Whether the recording thread is alive."},
    {"sign_in_refused", sign_in_refused, METH_NOARGS, "Whether the last sign-in was refused."},
    {"rediscover", rediscover, METH_NOARGS, "Ask the host's locate for the robot's address."},
};

static PyObject *install(PyObject *unused, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyType_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "install(cls, module)");
        return NULL;
    }
    Py_XSETREF(g_module, Py_NewRef(args[1]));
    for (size_t i = 0; i < sizeof g_methods / sizeof g_methods[0]; ++i) {
        PyObject *descr = PyDescr_NewMethod((PyTypeObject *) args[0], &g_methods[i]);
        if (descr && i == 0) Py_SETREF(descr, PyObject_CallOneArg((PyObject *) &PyProperty_Type, descr));
        if (!descr) return NULL;
        int rc = PyObject_SetAttrString(args[0], g_methods[i].ml_name, descr);
        Py_DECREF(descr);
        if (rc < 0) return NULL;
    }
    Py_RETURN_NONE;
}

static PyObject *new_float(PyObject *unused, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "new_float(x)");
        return NULL;
    }
    return PyFloat_FromDouble((double) nargs);
}

static PyMethodDef g_functions[] = {
    {"new_float", (PyCFunction) (void (*)(void)) new_float, METH_FASTCALL | METH_KEYWORDS, "new_float(x)"},
    {"install", (PyCFunction) (void (*)(void)) install, METH_FASTCALL, "install(cls, module)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "plain_calls", NULL, -1, g_functions};

static int intern(PyObject **into, const char *text) { return (*into = PyUnicode_InternFromString(text)) ? 0 : -1; }

PyMODINIT_FUNC PyInit_plain_calls(void) {
    if (intern(&s_thread, "_thread") || intern(&s_is_alive, "is_alive") || intern(&s_running, "running") ||
        intern(&s_last_error_kind, "_last_error_kind") || intern(&s_authentication_error, "AuthenticationError") ||
        intern(&s_serial, "_serial") || intern(&s_locate, "_locate") || intern(&s_log, "log") ||
        intern(&s_info, "info") || intern(&s_exception, "exception") ||
        intern(&s_looking, "looking for %s at a new address") || intern(&s_failed, "rediscovery failed") ||
        intern(&s_found, "found %s at %s"))
        return NULL;
    return PyModule_Create(&g_def);
}
