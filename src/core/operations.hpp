// The module's operations and constants, and the tables of the areas that declare them.
//
// An operation is declared in three pieces that the compiler holds together:
//  - its name, an `Op`. The class's operations are listed in names.hpp in the order of the
//    class's namespace, and that list is the class layout; a module function or a closure
//    declares its Op in its area's file, above its row. Everything else names the Op: the row
//    that claims it, a call through `self` (`self_call(self, op::_transport)`), the layout.
//  - its body, whose parameter list is the operation's Python one: a body
//    `PyObject *stop(const Call &call, Params<"timeout=10.0"> params)` reads `params["timeout"]`,
//    and a name the list lacks fails to compile. A body without parameters takes the Call alone.
//  - its row in its area's table: the Op, the body and the docstring; where the row stands in
//    the source is where the operation's traceback entries point.
// From these the module makes, when it loads, the argument binding (with the interpreter's own
// TypeError texts), the text signature that `inspect.signature` reads, the default objects, the
// traceback entry an exception gets when it leaves the operation, the class and the module's
// functions; the tests check the stub against what comes out.
//
// A module constant is defined once, in its area's file (names.hpp declares the one that two
// areas read), and stands as a row of that area's table. The module's namespace lists the
// constants and functions of the tables in the tables' order, area by area; module.cpp gives
// the order of the areas.
//
//     const Constant kInterval{"SNAPSHOT_INTERVAL_S", 300.0};
//     PyObject *snapshot_once(const Call &call, Params<"wifi=True"> params) { ... params["wifi"] ... }
//     const Row kRows[] = {
//         kInterval,
//         method<snapshot_once>(op::_snapshot_once, "Take and store one status snapshot."),
//     };
//     const Area snapshot_area{kRows};
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "py.hpp"

namespace tb {

struct Operation;

/// The name of one of the module's operations. As a Text it is the attribute or global of that
/// name; exactly one row claims it, which the module checks when it loads.
class Op : public Text {
public:
    explicit Op(const char *name) : Text(name) {}
    /// The row of this name; nullptr until the module has loaded.
    const Operation *row() const { return row_; }
    /// Makes `row` the row of this name, as the module loads; -1 with SystemError when another
    /// row has claimed it already.
    int claim(const Operation &row) const;

private:
    mutable const Operation *row_ = nullptr;
};

namespace op {
/// The name of RecorderService.__init__.
extern const Op init;
}  // namespace op

constexpr int kMaxParams = 8;

/// An operation's Python parameter list as text, usable as a template argument:
/// "storage, transport_factory, serial=None". A default is one token as Python reads it
/// ("None", "True", "10.0", "0") or the name of a module global, whose value is taken when the
/// module loads.
template <size_t N>
struct Signature {
    char text[N] = {};

    constexpr Signature(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }

    static constexpr size_t size = N - 1;

    /// The number of parameters.
    constexpr int count() const {
        if (size == 0) return 0;
        int n = 1;
        for (size_t i = 0; i < size; ++i) n += text[i] == ',';
        return n;
    }

    /// The number of parameters before the first with a default.
    constexpr int required() const {
        int n = 0;
        for (size_t i = 0; i < size; ++i) {
            if (text[i] == '=') return n;
            n += text[i] == ',';
        }
        return count();
    }

    /// Whether every parameter after one with a default has a default too, as Python requires.
    constexpr bool defaults_trail() const {
        int defaults = 0;
        for (size_t i = 0; i < size; ++i) defaults += text[i] == '=';
        return defaults == count() - required();
    }

    /// The position of the parameter `name`, or -1.
    template <size_t M>
    constexpr int index(const char (&name)[M]) const {
        int k = 0;
        for (size_t i = 0; i < size; ++k) {
            while (i < size && text[i] == ' ') ++i;
            size_t j = 0;
            while (j + 1 < M && i + j < size && text[i + j] == name[j]) ++j;
            const size_t end = i + j;
            if (j + 1 == M && (end == size || text[end] == '=' || text[end] == ',')) return k;
            while (i < size && text[i] != ',') ++i;
            ++i;
        }
        return -1;
    }
};

/// Has no definition: a body that names a parameter its operation lacks calls it while it
/// compiles, and the compiler reports that call.
void no_parameter_of_this_name();

/// The arguments of a call bound to the parameters `S`, the defaults filled in: borrowed
/// references, read by name.
template <Signature S>
class Params {
public:
    /// A parameter's name, turned into its position when the body compiles.
    struct Name {
        int index;
        template <size_t M>
        consteval Name(const char (&name)[M]) : index(S.index(name)) {
            if (index < 0) no_parameter_of_this_name();
        }
    };

    explicit Params(PyObject *const *values) : values_(values) {}

    /// The argument of the parameter `name` (borrowed).
    PyObject *operator[](Name name) const { return values_[name.index]; }

private:
    PyObject *const *values_;
};

/// What an operation's body receives besides its arguments: the instance (the closure's own
/// `self`, for a closure; null for a module function) and its row.
struct Call {
    PyObject *self;
    const Operation &op;
};

/// Runs an operation's body on arguments bound to its parameters: a new reference, or nullptr
/// with an exception set.
using Runner = PyObject *(*)(const Call &, PyObject *const *args);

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
    const Op *id;  // its name
    Role role;
    Runner run;
    PyCFunction entry;  // the vectorcall entry: binds the arguments and runs the body
    const char *doc;
    const char *params;  // the parameter list, as its body's Params spells it
    int nparams;
    int nrequired;
    const char *file;  // where the row stands: the traceback entry's location
    int line;
    const Operation **slot;  // where `entry` finds this row

    mutable const Made *made = nullptr;

    /// As the class or module holds it (for a closure, its qualified name).
    const char *name() const { return id->literal(); }
};

namespace binding {

/// What the type of a body says of its parameters, and how it is run.
template <class F>
struct Body;

template <>
struct Body<PyObject *(*)(const Call &)> {
    static constexpr Signature params{""};
    template <auto B>
    static PyObject *run(const Call &call, PyObject *const *) {
        return B(call);
    }
};

template <Signature S>
struct Body<PyObject *(*)(const Call &, Params<S>)> {
    static constexpr auto params = S;
    template <auto B>
    static PyObject *run(const Call &call, PyObject *const *args) {
        return B(call, Params<S>(args));
    }
};

template <auto B>
using BodyOf = Body<decltype(B)>;

template <auto B>
struct Slot {
    static inline const Operation *row = nullptr;
};

/// Binds a call's arguments to the operation's parameters, as a Python function of the same
/// signature would: `out` receives borrowed references, the defaults where none was given.
int bind(const Operation &op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

/// Adds the operation's traceback entry to the exception leaving it.
void left(const Operation &op);

template <auto B>
PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Operation &op = *Slot<B>::row;
    PyObject *bound[kMaxParams];
    if (BodyOf<B>::params.count() == 0 && nargs == 0 && !kwnames) {
        // nothing to bind
    } else if (bind(op, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    PyObject *result = BodyOf<B>::template run<B>(Call{self, op}, bound);
    if (!result) left(op);
    return result;
}

template <auto B>
Operation row(const Op &id, Role role, const char *doc, const char *file, int line) {
    constexpr auto params = BodyOf<B>::params;
    static_assert(params.count() <= kMaxParams, "too many parameters");
    static_assert(params.defaults_trail(), "a parameter without a default follows one with a default");
    return Operation{&id,
                     role,
                     &BodyOf<B>::template run<B>,
                     (PyCFunction) (void (*)(void)) &entry<B>,
                     doc,
                     BodyOf<B>::params.text,
                     params.count(),
                     params.required(),
                     file,
                     line,
                     &Slot<B>::row};
}

}  // namespace binding

/// A method of RecorderService.
template <auto B>
Operation method(const Op &name, const char *doc, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    return binding::row<B>(name, Role::method, doc, file, line);
}

/// A read-only property of RecorderService.
template <auto B>
Operation property(const Op &name, const char *doc, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    static_assert(binding::BodyOf<B>::params.count() == 0, "a property takes no parameters");
    return binding::row<B>(name, Role::property, doc, file, line);
}

/// RecorderService.__init__.
template <auto B>
Operation initializer(const char *doc, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    return binding::row<B>(op::init, Role::initializer, doc, file, line);
}

/// A function of the module.
template <auto B>
Operation function(const Op &name, const char *doc, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    return binding::row<B>(name, Role::function, doc, file, line);
}

/// A function without parameters made at run time around a `self` of its own (see
/// `make_closure`); its Op is its qualified name, the part after the last dot its name.
template <auto B>
Operation closure(const Op &qualname, const char *doc, const char *file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    static_assert(binding::BodyOf<B>::params.count() == 0, "a closure takes no parameters");
    return binding::row<B>(qualname, Role::closure, doc, file, line);
}

/// The value of an int constant (a count, not seconds).
struct Count {
    long value;
};

/// The value of a constant copied, when the module loads, from the attribute of the same name of
/// the module global `module` (a host module).
struct CopiedFrom {
    const Text &module;
};

/// A module constant. Declared once, in the area whose table places it; as a Text it is the
/// global's name, which the operations read at the moment of use (`global(kInterval)`), so that
/// a host's new value counts from the next use.
class Constant : public Text {
public:
    /// A float.
    Constant(const char *name, double value);
    /// A tuple of floats.
    Constant(const char *name, std::initializer_list<double> values);
    /// An int.
    Constant(const char *name, Count value);
    /// A value copied from a host module.
    Constant(const char *name, CopiedFrom from);

    /// The value the module starts with: a new reference, or nullptr.
    Ref value() const;

private:
    static constexpr int kMaxItems = 8;
    enum class Kind : unsigned char { number, tuple, count, copied };
    Kind kind_;
    int items_ = 0;
    double values_[kMaxItems] = {};
    long count_ = 0;
    const Text *from_ = nullptr;
};

/// A row of an area's table: one of the area's operations, or a module constant it declares.
struct Row {
    Row(const Operation &op) : operation(op) {}
    Row(const Constant &c) : constant(&c) {}
    Operation operation{};
    const Constant *constant = nullptr;
};

/// An area's table: its rows, in the order the module's namespace lists its constants and
/// functions.
using Area = std::span<const Row>;

// The areas, each in its own file.
extern const Area session_area;      // session.cpp
extern const Area rediscovery_area;  // rediscovery.cpp
extern const Area snapshot_area;     // snapshots.cpp
extern const Area follow_up_area;    // follow_up.cpp
extern const Area progress_area;     // progress.cpp
extern const Area keep_active_area;  // keep_active.cpp
extern const Area wifi_area;         // wifi.cpp
extern const Area saver_area;        // saver.cpp
extern const Area report_area;       // reports.cpp
extern const Area timing_area;       // timing.cpp

/// Makes what every operation of the areas needs at run time, each Op claimed by its row; -1 on
/// error. Defaults that name a module global take its value now.
int make_operations(std::span<const Area> areas);

/// Builds RecorderService: a plain class, `type("RecorderService", (object,), namespace)`, whose
/// namespace holds the operations in `layout`'s order. Every method and property of the areas
/// must stand in the layout once, and the initializer must have been made.
Ref make_class(const char *doc, std::span<const Op *const> layout);

/// The module function of `row` as a builtin function of the module.
Ref make_function(const Operation &row);

/// The closure `name` bound to `self` (a new function object).
Ref make_closure(const Op &name, PyObject *self);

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
