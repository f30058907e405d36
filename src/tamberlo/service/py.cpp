// The helpers of py.hpp.
#include "py.hpp"

#include <cstring>

namespace tb {

// Holds the interned names and the module globals that the operations share, with helpers that
// follow Python's rules for clocks, handled exceptions, logging, locks, argument binding and
// threads. init_names has to succeed before a helper that reads N is used, and g_globals, null
// here, is set while the module loads. Helpers that return a Ref or an int report failure as an
// empty Ref or -1, with the Python exception left pending.
Names N;
PyObject *g_globals = nullptr;

int init_names() {
#define TB_INTERN(n) if (!(N.n = PyUnicode_InternFromString(#n))) return -1;
    TB_NAMES(TB_INTERN)
#undef TB_INTERN
    if (!(N.working = PyUnicode_InternFromString("working"))) return -1;
    if (!(N.parked = PyUnicode_InternFromString("parked"))) return -1;
    // The macro cannot make this one or the next, as their text differs from the member's name.
    if (!(N.auth_error = PyUnicode_InternFromString("AuthenticationError"))) return -1;
    if (!(N.messages_module = PyUnicode_InternFromString("tamberlo.messages"))) return -1;
    return 0;
}

Ref wall_now() {
    Ref time = global(N.time);
    if (!time) return Ref();
    return call_method(time.get(), N.time);
}

Ref mono_now() {
    Ref time = global(N.time);
    if (!time) return Ref();
    return call_method(time.get(), N.monotonic);
}

// Does what entering an `except` block does: the pending exception is taken off the error
// indicator and becomes the handled one, which sys.exc_info() and logging then see. The destructor
// puts the former one back.
Caught::Caught() {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // PyErr_Fetch hands out the traceback apart from the exception, so it is attached here before
    // being dropped.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    exc_ = value;
#endif
    previous_ = PyErr_GetHandledException();
    PyErr_SetHandledException(exc_);
}

Caught::~Caught() noexcept(false) {
    if (finalizing()) return;
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
    Py_XDECREF(exc_);
}

// The stack has room for six values besides the logger and the message. Values named by kwnames
// come last in args.
int log_at(PyObject *level, const char *text, std::initializer_list<PyObject *> args, PyObject *kwnames) {
    Ref log = global(N.log);
    if (!log) return -1;
    Ref msg(PyUnicode_FromString(text));
    if (!msg) return -1;
    PyObject *stack[8];
    size_t n = 0;
    stack[n++] = log.get();
    stack[n++] = msg.get();
    for (PyObject *a : args) stack[n++] = a;
    // Counts the logger but not the keyword values: two args with one keyword name give n = 4 and
    // npos = 3.
    size_t npos = n - (kwnames ? (size_t) PyTuple_GET_SIZE(kwnames) : 0);
    Ref r(PyObject_VectorcallMethod(level, stack, npos, kwnames));
    return r ? 0 : -1;
}

int log_exception(const char *text) { return log_at(N.exception, text); }

Held::Held(PyObject *self) : lock_(PyObject_GetAttr(self, N._lock)) {
    if (!lock_) return;
    Ref r = call_method(lock_.get(), N.acquire);
    if (!r) return;
    held_ = true;
}

int Held::release() {
    if (!held_) return 0;
    // Cleared before the call, so a release that fails is reported once, here, and not tried again
    // by the destructor.
    held_ = false;
    Ref r = call_method(lock_.get(), N.release);
    return r ? 0 : -1;
}

Held::~Held() noexcept(false) {
    if (!held_ || finalizing()) return;
    held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
    // The destructor may run while an exception is propagating. Python code must not be called
    // with one set, so it is put aside and restored after the release.
    PyObject *pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    PyObject *r = PyObject_CallMethodNoArgs(lock_.get(), N.release);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.get());
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, tb);
#endif
}

// Fills out with borrowed references, positional arguments first and keywords next; an optional
// parameter not given stays null for the caller to default. The first nrequired parameters are the
// required ones.
int bind_args(const char *qualname, bool has_self, PyObject *const *args, Py_ssize_t nargs,
              PyObject *kwnames, const char *const *params, int nparams, int nrequired,
              PyObject **out) {
    const int self_n = has_self ? 1 : 0;
    for (int i = 0; i < nparams; ++i) out[i] = nullptr;
    if (nargs > nparams) {
        // The counts include self, as Python's messages do: a method with one optional parameter,
        // called with two arguments, `takes from 1 to 2 positional arguments but 3 were given`.
        int lo = nrequired + self_n, hi = nparams + self_n;
        if (lo == hi)
            PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                         qualname, hi, hi == 1 ? "" : "s", nargs + self_n,
                         nargs + self_n == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given",
                         qualname, lo, hi, nargs + self_n, nargs + self_n == 1 ? "was" : "were");
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int found = -1;
            for (int i = 0; i < nparams; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) { found = i; break; }
            }
            if (found < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
                return -1;
            }
            if (out[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname,
                             params[found]);
                return -1;
            }
            // Fastcall puts keyword values right after the positional ones, in the order of
            // kwnames.
            out[found] = args[nargs + k];
        }
    }
    int missing = 0;
    for (int i = 0; i < nrequired; ++i) missing += out[i] == nullptr;
    if (missing) {
        // "missing 2 required positional arguments: 'a' and 'b'"
        Ref names(PyUnicode_FromString(""));
        int seen = 0;
        for (int i = 0; i < nrequired; ++i) {
            if (out[i]) continue;
            ++seen;
            // Three missing names read `'a', 'b', and 'c'`.
            const char *sep = seen == 1 ? "" : (seen == missing ? (missing > 2 ? ", and " : " and ") : ", ");
            Ref part(PyUnicode_FromFormat("%s'%s'", sep, params[i]));
            if (!part) return -1;
            names = Ref(PyUnicode_Concat(names.get(), part.get()));
            if (!names) return -1;
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %U", qualname,
                     missing, missing == 1 ? "" : "s", names.get());
        return -1;
    }
    return 0;
}

// The thread is returned unstarted. As a daemon it does not keep the process alive at exit. A null
// args leaves that keyword out of the call.
Ref make_thread(PyObject *target, const char *name, PyObject *args) {
    Ref threading = global(N.threading);
    if (!threading) return Ref();
    Ref cls = attr(threading.get(), N.Thread);
    if (!cls) return Ref();
    Ref tname(PyUnicode_FromString(name));
    if (!tname) return Ref();
    if (args) {
        Ref kw(PyTuple_Pack(4, N.target, N.name, N.daemon, N.args));
        if (!kw) return Ref();
        return call(cls.get(), {target, tname.get(), Py_True, args}, kw.get());
    }
    Ref kw(PyTuple_Pack(3, N.target, N.name, N.daemon));
    if (!kw) return Ref();
    return call(cls.get(), {target, tname.get(), Py_True}, kw.get());
}

}  // namespace tb
