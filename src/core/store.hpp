// The sample store as the service reads and writes it: queries over `samples` whose newest
// row decides, the age of a sample, and storing a message under a session.
#pragma once

#include "operations.hpp"

namespace tb::store {

/// `rows[0]` of a query's result, or None when the result is empty (false).
Ref first_row(PyObject *rows);

/// The newest row of `self._storage.query(sql, (self._serial,))`: its first row, or None when
/// the result is empty.
Ref newest_row(PyObject *self, const Text &sql);

/// `row[name]`.
Ref column(PyObject *row, const Text &name);

/// Whether the sample in `row` is older than the module global `max_age` allows:
/// `time.time() - float(row["ts"]) > max_age`, evaluated in that order (the clock is read
/// first). 1, 0 or -1.
int too_old(PyObject *row, const Text &max_age);

/// `int(value)` as a C integer: 1 with `out` set, 0 when the conversion fails with TypeError,
/// ValueError or (with `overflow_fails`) OverflowError (the error is cleared), -1 on any other
/// error. An integer too large for C comes out as LLONG_MAX or LLONG_MIN, which no decision
/// tells from any other large value.
int to_int(PyObject *value, long long &out, bool overflow_fails);

/// `self._storage.add(message, session)`; -1 on error.
int add(PyObject *self, PyObject *message, PyObject *session);

}  // namespace tb::store
