// One declaration per operation. Each area's file declares its operations in one table, a row
// for each: name, body, parameters with their defaults, doc. That row is all there is: it
// drives the argument binding (with the interpreter's own TypeError texts), the text
// signature that `inspect.signature` reads, the default objects (made once when the module
// loads), the traceback entry an exception gets when it leaves the operation, and so the stub
// check of the tests.
//
//     const Operation kOperations[] = {
//         method<start>("start", "Start a recording session; ...", {{"note", "None"}}),
//     };
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "py.hpp"

namespace tb {

struct Operation;

/// What an operation's body receives: the instance (the closure, for a closure; the module,
/// for a module function), the arguments bound to the parameters with the defaults filled in,
/// and its own declaration.
struct Call {
    PyObject *self;
    PyObject *const *args;
    const Operation &op;
};

/// An operation's body: a new reference, or nullptr with an exception set.
using Body = PyObject *(*)(const Call &);

constexpr int kMaxParams = 8;

/// A parameter: its name, and its default as it reads in Python ("None", "True", "10.0", "0"),
/// or the name of a module global whose value is taken when the module loads; null for a
/// required parameter.
struct Param {
    const char *name = nullptr;
    const char *fallback = nullptr;
};

enum class Role : unsigned char {
    method,       // a method of RecorderService
    property,     // a read-only property of RecorderService
    initializer,  // RecorderService.__init__
    function,     // a function of the module
    closure,      // a function made at run time around its `self` (the recording body)
};

/// The objects made for an operation when the module loads.
struct Made;

struct Operation {
    const char *name;         // as the class or module holds it
    Role role;
    Body body;
    PyCFunction entry;        // the vectorcall entry: binds the arguments and runs the body
    const char *doc;
    Param params[kMaxParams];
    int nparams;
    int nrequired;
    const char *file;         // where the row stands: the traceback entry's location
    int line;
    const Operation **slot;   // where `entry` finds this row

    mutable const Made *made = nullptr;
};

namespace binding {

template <Body B>
struct Slot {
    static inline const Operation *row = nullptr;
};

/// Binds a call's arguments to the operation's parameters, as a Python function of the same
/// signature would: `out` receives borrowed references, the defaults where none was given.
int bind(const Operation &op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
         PyObject **out);

/// Adds the operation's traceback entry to the exception leaving it.
void left(const Operation &op);

template <Body B>
PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Operation &op = *Slot<B>::row;
    PyObject *bound[kMaxParams];
    if (op.nparams == 0 && nargs == 0 && !kwnames) {
        // nothing to bind
    } else if (bind(op, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    PyObject *result = B(Call{self, bound, op});
    if (!result) left(op);
    return result;
}

template <Body B>
Operation row(const char *name, Role role, const char *doc, const Param *params, size_t n, const char *file,
              int line) {
    Operation op{name, role, B, (PyCFunction) (void (*)(void)) & entry<B>, doc, {}, (int) n, 0, file, line,
                 &Slot<B>::row};
    for (size_t i = 0; i < n && i < kMaxParams; ++i) {
        op.params[i] = params[i];
        if (!params[i].fallback) op.nrequired = (int) i + 1;
    }
    return op;
}

}  // namespace binding

/// A method of RecorderService.
template <Body B, size_t N>
Operation method(const char *name, const char *doc, const Param (&params)[N],
                 const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    static_assert(N <= kMaxParams, "too many parameters");
    return binding::row<B>(name, Role::method, doc, params, N, file, line);
}
template <Body B>
Operation method(const char *name, const char *doc, const char *file = __builtin_FILE(),
                 int line = __builtin_LINE()) {
    return binding::row<B>(name, Role::method, doc, nullptr, 0, file, line);
}

/// A read-only property of RecorderService.
template <Body B>
Operation property(const char *name, const char *doc, const char *file = __builtin_FILE(),
                   int line = __builtin_LINE()) {
    return binding::row<B>(name, Role::property, doc, nullptr, 0, file, line);
}

/// RecorderService.__init__.
template <Body B, size_t N>
Operation initializer(const char *doc, const Param (&params)[N], const char *file = __builtin_FILE(),
                      int line = __builtin_LINE()) {
    static_assert(N <= kMaxParams, "too many parameters");
    return binding::row<B>("__init__", Role::initializer, doc, params, N, file, line);
}

/// A function of the module.
template <Body B, size_t N>
Operation function(const char *name, const char *doc, const Param (&params)[N],
                   const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    static_assert(N <= kMaxParams, "too many parameters");
    return binding::row<B>(name, Role::function, doc, params, N, file, line);
}

/// A function without parameters made at run time around a `self` of its own (see
/// `make_closure`); `qualname` is its qualified name, the part after the last dot its name.
template <Body B>
Operation closure(const char *qualname, const char *doc, const char *file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    return binding::row<B>(qualname, Role::closure, doc, nullptr, 0, file, line);
}

/// An area's table of operations.
using Operations = std::span<const Operation>;

// The areas, each in its own file.
extern const Operations session_operations;      // session.cpp
extern const Operations session_closures;        // session.cpp: the recording body
extern const Operations rediscovery_operations;  // rediscovery.cpp
extern const Operations snapshot_operations;     // snapshots.cpp
extern const Operations follow_up_operations;    // follow_up.cpp
extern const Operations progress_operations;     // progress.cpp
extern const Operations keep_active_operations;  // keep_active.cpp
extern const Operations wifi_operations;         // wifi.cpp
extern const Operations saver_operations;        // saver.cpp
extern const Operations report_operations;       // reports.cpp
extern const Operations timing_operations;       // timing.cpp

/// Makes what every operation of the areas needs at run time; -1 on error. Defaults that
/// name a module global take its value now.
int make_operations(std::span<const Operations> areas);

/// The declared operation `name`, or nullptr.
const Operation *find_operation(const char *name);

/// Builds RecorderService: a plain class, `type(name, (object,), namespace)`, whose namespace
/// holds the operations in `layout`'s order. Every method, property and the initializer of
/// the areas must stand in the layout once.
Ref make_class(const char *name, const char *doc, std::span<const char *const> layout);

/// The module function `name` as a builtin function of the module.
Ref make_function(const char *name);

/// A closure operation bound to `self` (a new function object).
Ref make_closure(const Operation &op, PyObject *self);

/// Runs the operation on `self` directly, as a call through the class would: binds `args`,
/// runs the body, and gives an exception that leaves it the operation's traceback entry.
PyObject *call_directly(const Operation &op, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames);

/// What the class or module holds for the operation (borrowed).
PyObject *descriptor_of(const Operation &op);

/// Adds a traceback entry of the operation to the pending exception, as the frame of a Python
/// function adds its own (nothing while the interpreter finalizes).
void add_traceback_entry(const Operation &op);

}  // namespace tb
