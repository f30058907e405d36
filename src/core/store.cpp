// The helpers of store.hpp.
#include "store.hpp"

#include <climits>

#include "names.hpp"
#include "policy.hpp"

namespace tb::store {

namespace {

// Passes queries and new messages to the service's storage object and turns row values into plain
// C answers. It keeps no state: storage and serial are read from the service at each call. A null
// reference or -1 means a Python error is pending.
const Text kTs{"ts"};
const Text kAdd{"add"};

}  // namespace

Ref first_row(PyObject *rows) {
    int any = truth(rows);
    if (any <= 0) return any < 0 ? Ref() : Ref::borrow(Py_None);
    // The truth test has just shown the list to be non-empty, so the unchecked access to item 0 is
    // in range. Other sequences take the general lookup.
    if (PyList_CheckExact(rows)) return Ref::borrow(PyList_GET_ITEM(rows, 0));
    Ref zero(PyLong_FromLong(0));
    return zero ? Ref(PyObject_GetItem(rows, zero.get())) : Ref();
}

Ref newest_row(PyObject *self, const Text &sql) {
    Ref storage = field(self, id::_storage);
    if (!storage) return Ref();
    Ref serial = field(self, id::_serial);
    if (!serial) return Ref();
    Ref params = tuple({serial.get()});
    if (!params) return Ref();
    Ref rows = call_method(storage.get(), id::query, {sql, params.get()});
    return rows ? first_row(rows.get()) : Ref();
}

Ref column(PyObject *row, const Text &name) { return Ref(PyObject_GetItem(row, name)); }

int too_old(PyObject *row, const Text &max_age) {
    Ref now = wall_now();
    if (!now) return -1;
    Ref ts = column(row, kTs);
    if (!ts) return -1;
    Ref when(PyNumber_Float(ts.get()));
    if (!when) return -1;
    Ref age;
    if (PyFloat_CheckExact(now.get())) age = number(PyFloat_AS_DOUBLE(now.get()) - PyFloat_AS_DOUBLE(when.get()));
    else age = sub(now.get(), when.get());
    if (!age) return -1;
    Ref limit = global(max_age);
    // The comparison is strict: with a limit of 300, a sample from 1000 read at 1300 is not too
    // old, at 1301 it is.
    return limit ? order(age.get(), Py_GT, limit.get()) : -1;
}

int to_int(PyObject *value, long long &out, bool overflow_fails) {
    Ref n(PyNumber_Long(value));
    if (!n) {
        // Text such as "abc" gives 0. An infinite float raises OverflowError, which gives 0 or -1
        // depending on `overflow_fails`.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            (overflow_fails && PyErr_ExceptionMatches(PyExc_OverflowError))) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    // -1 is also a valid value, so only a pending error makes it a failure.
    if (v == -1 && PyErr_Occurred()) return -1;
    out = overflow ? (overflow > 0 ? LLONG_MAX : LLONG_MIN) : v;
    return 1;
}

int add(PyObject *self, PyObject *message, PyObject *session) {
    Ref storage = field(self, id::_storage);
    return storage && call_method(storage.get(), kAdd, {message, session}) ? 0 : -1;
}

}  // namespace tb::store
