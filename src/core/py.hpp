// The one layer between the service's operations and the host's objects.
//
// An operation is written in the shape of the Python it stands for: fields are read and
// written through the instance, operations are called through `self`, globals are looked up
// in the module's namespace at the moment of use. The helpers here keep those semantics and
// take the interpreter's own shortcuts only where the result cannot differ: an instance
// attribute is read straight from the instance's namespace when its class defines no data
// descriptor of that name, one of this module's operations is called directly while the
// instance's class still holds it and the instance does not hide it, and a global comes from
// a cache while the module's namespace is unchanged.
//
// Conventions, as in CPython: a null `Ref`, or an int result of -1, means that a Python
// exception is set; an int result of 1 or 0 is an answer. No C++ exception is thrown or caught
// anywhere in the module: a daemon thread that wakes while the interpreter finalizes is ended
// by CPython with a forced unwind, which must pass through our frames untouched, so there is
// no `catch`, no `noexcept` frame it could meet, and no destructor that touches a Python object
// once finalizing has begun.
#pragma once

#include "compat.hpp"

#include <cstdint>
#include <initializer_list>

namespace tb {

struct Operation;
class Op;

/// An owned reference. The destructor gives it back, except while the interpreter finalizes:
/// then the frame may be unwinding on a daemon thread that CPython is ending without the GIL,
/// and the reference is left to the dying interpreter.
class Ref {
public:
    Ref() = default;
    /// Takes over `owned` (a new reference, or nullptr).
    explicit Ref(PyObject *owned) : p_(owned) {}
    /// A new reference to `p` (which may be null).
    static Ref borrow(PyObject *p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref &&o) : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) {
        if (this != &o) {
            reset(o.p_);
            o.p_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    // Not noexcept: giving a reference back may run a host's `__del__`, which CPython may end
    // with a forced unwind at exit; that unwind must pass through.
    ~Ref() noexcept(false) { reset(); }

    void reset(PyObject *owned = nullptr) {
        PyObject *old = p_;
        p_ = owned;
        if (old && !compat::finalizing()) Py_DECREF(old);
    }
    PyObject *get() const { return p_; }
    /// Hands the reference to the caller, who now owns it.
    PyObject *release() {
        PyObject *t = p_;
        p_ = nullptr;
        return t;
    }
    explicit operator bool() const { return p_ != nullptr; }
    bool is_none() const { return p_ == Py_None; }

private:
    PyObject *p_ = nullptr;
};

/// A str made once when the module loads: a name the module looks up, a log message, a query,
/// a thread name. Declared in the one file that uses it, or in names.hpp when several do; the
/// names of operations (`Op`) and the module constants (`Constant`) are Texts too. Every one is
/// interned by `Text::make_all()` before anything else runs, and lives as long as the process.
class Text {
public:
    explicit Text(const char *literal);
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;

    PyObject *get() const { return object_; }
    operator PyObject *() const { return object_; }
    /// The text as written in the source.
    const char *literal() const { return literal_; }

    /// Makes every Text's object; -1 on error.
    static int make_all();

    /// The attribute of this name of `type` as `_PyType_Lookup` finds it (borrowed, may be null),
    /// remembered while the type's version stays the same.
    PyObject *class_attribute(PyTypeObject *type) const {
        const unsigned int version = compat::type_version(type);
        if (version && type == class_ && version == class_version_) return class_attribute_;
        PyObject *found = _PyType_Lookup(type, object_);
        class_ = type;
        class_version_ = compat::type_version(type);
        class_attribute_ = found;
        return found;
    }

private:
    friend Ref global(const Text &name);
    const char *literal_;
    PyObject *object_ = nullptr;
    Text *next_;
    // The module global of this name as last read, and the namespace version it was read at.
    mutable PyObject *global_ = nullptr;
    mutable uint64_t global_version_ = 0;
    // The class attribute of this name as last looked up, and the class and version it was in.
    mutable PyTypeObject *class_ = nullptr;
    mutable unsigned int class_version_ = 0;
    mutable PyObject *class_attribute_ = nullptr;
};

/// A float made once when the module loads, such as a fixed wait; declared where it is used.
class Number {
public:
    explicit Number(double value);
    Number(const Number &) = delete;
    Number &operator=(const Number &) = delete;
    PyObject *get() const { return object_; }
    operator PyObject *() const { return object_; }
    /// Makes every Number's object; -1 on error.
    static int make_all();

private:
    double value_;
    PyObject *object_ = nullptr;
    Number *next_;
};

/// What the module holds for the life of the process, made once when it loads.
struct Module {
    PyObject *globals = nullptr;      // the module's namespace
    PyObject *builtins = nullptr;     // the builtins' namespace, as a Python module of ours has it
    PyObject *import_func = nullptr;  // builtins.__import__ as it was when the module loaded
};
extern Module module;

/// Starts watching the module's namespace for the globals cache; 0 (caching is left off when
/// the interpreter cannot tell of changes).
int watch_globals();

// ---------------------------------------------------------------------------------------------
// Globals, attributes and fields.

/// The module global `name` as Python reads it at the moment of use; NameError when missing.
Ref global(const Text &name);

/// `name` as a function of this module finds it: the module's namespace, then the builtins.
Ref builtin(const Text &name);

/// `obj.name`.
inline Ref attr(PyObject *obj, PyObject *name) { return Ref(PyObject_GetAttr(obj, name)); }

/// `obj.name` as `hasattr` and `getattr(obj, name, None)` see it: 1 with `out` set when present,
/// 0 when absent (AttributeError is swallowed, nothing else is), -1 on error.
inline int attr_opt(PyObject *obj, PyObject *name, Ref &out) {
    PyObject *v = nullptr;
    int rc = compat::optional_attr(obj, name, &v);
    out.reset(v);
    return rc;
}

/// `getattr(obj, name, None)`.
Ref attr_or_none(PyObject *obj, PyObject *name);

/// Whether `obj` has the attribute `name` (`hasattr`): 1, 0 or -1.
inline int has_attr(PyObject *obj, PyObject *name) {
    Ref ignored;
    return attr_opt(obj, name, ignored);
}

/// `self.<name>`: a field of the service, read through the instance.
Ref field(PyObject *self, const Text &name);

/// `self.<name> = value`.
int set_field(PyObject *self, const Text &name, PyObject *value);

/// `self.<name> = <a new float>`.
int set_field(PyObject *self, const Text &name, double value);

/// Truth of `self.<name>`: 1, 0 or -1.
int field_truth(PyObject *self, const Text &name);

/// `self.<name> += 1`.
int bump_field(PyObject *self, const Text &name);

// ---------------------------------------------------------------------------------------------
// Calls.

/// The arguments of a call: positional values, then keyword values named by `kwnames`.
struct Args {
    Args() = default;
    Args(std::initializer_list<PyObject *> values, PyObject *kwnames = nullptr);
    // Two free slots come first: one for the callee's `self`, one for vectorcall's offset
    // convention, which lets a callee borrow the slot before its arguments.
    static constexpr int kMax = 8;
    mutable PyObject *slots[kMax + 2];
    Py_ssize_t count = 0;
    PyObject *kwnames = nullptr;
    PyObject *const *values() const { return slots + 2; }
    Py_ssize_t positional() const { return count - (kwnames ? PyTuple_GET_SIZE(kwnames) : 0); }
};

/// A tuple of interned names made once when the module loads, such as the keyword names of a
/// call; declared where it is used.
class Keywords {
public:
    Keywords(std::initializer_list<const char *> names);
    Keywords(const Keywords &) = delete;
    Keywords &operator=(const Keywords &) = delete;
    PyObject *get() const { return tuple_; }
    operator PyObject *() const { return tuple_; }
    /// Makes every Keywords' tuple; -1 on error.
    static int make_all();

private:
    const char *names_[Args::kMax];
    int count_ = 0;
    PyObject *tuple_ = nullptr;
    Keywords *next_;
};

/// `fn(*args)`: calls a host's callable.
Ref invoke(PyObject *fn, const Args &args = {});

/// `obj.name(*args)`, the method looked up on the object as Python does.
Ref call_method(PyObject *obj, PyObject *name, const Args &args = {});

/// `self.name(*args)` for one of the service's own operations, named by its Op: called
/// directly while the instance's class still holds this module's operation and the instance
/// does not hide it, through normal attribute lookup otherwise.
Ref self_call(PyObject *self, const Op &name, const Args &args = {});

/// Truth of `self.name(*args)`: 1, 0 or -1.
int self_call_truth(PyObject *self, const Op &name, const Args &args = {});

/// The property `self.running`.
Ref running_value(PyObject *self);

/// Truth of the property `self.running`: 1, 0 or -1.
int running(PyObject *self);

// ---------------------------------------------------------------------------------------------
// Values.

/// Truth of `obj` by Python's rules: 1, 0 or -1.
inline int truth(PyObject *obj) { return PyObject_IsTrue(obj); }

/// Truth of a result that may be null: 1, 0 or -1.
inline int truth(const Ref &obj) { return obj ? PyObject_IsTrue(obj.get()) : -1; }

/// `a <op> b` for Py_LT, Py_LE, Py_GT, Py_GE, taken as a truth value: 1, 0 or -1. Two exact
/// floats are compared directly, as float's own comparison does; anything else goes through
/// the object protocol.
int order(PyObject *a, int op, PyObject *b);

/// `a == b` (or `a != b` with Py_NE) taken as a truth value, with Python's `==`: no identity
/// shortcut, so that a NaN is not equal to itself. 1, 0 or -1.
int equal(PyObject *a, PyObject *b, int op = Py_EQ);

/// `a - b`.
inline Ref sub(PyObject *a, PyObject *b) { return Ref(PyNumber_Subtract(a, b)); }

/// A new float.
inline Ref number(double v) { return Ref(PyFloat_FromDouble(v)); }

/// A new tuple of the given items.
Ref tuple(std::initializer_list<PyObject *> items);

/// Whether the pending exception belongs to the `Exception` family (never for
/// KeyboardInterrupt, SystemExit and the other BaseExceptions).
inline bool pending_is_exception() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

/// `time.time()` through the module's `time` global.
Ref wall_now();

/// `time.monotonic()` through the module's `time` global.
Ref mono_now();

// ---------------------------------------------------------------------------------------------
// Exceptions being handled.

/// Takes the pending exception as an `except ... as exc:` block of `catcher` does: the
/// traceback gains the catching operation's entry, and while the Caught lives the exception
/// is the one being handled (what `sys.exc_info()` and `log.exception` report); when it ends,
/// the exception handled before is restored and this one is dropped, as at the end of the block.
class Caught {
public:
    /// `with_entry` false leaves the catcher's entry out, for a block that raises the
    /// exception again (the entry is added as it leaves the operation).
    explicit Caught(const Operation &catcher, bool with_entry = true);
    ~Caught() noexcept(false);
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;
    /// The exception object (borrowed).
    PyObject *exc() const { return exc_; }
    /// Raises the exception again, as a bare `raise` in the block does.
    void raise_again();

private:
    PyObject *exc_ = nullptr;
    PyObject *previous_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Logging, through the module's `log` global.

/// `log.<level>(text, *args)`, with `exc_info=True` when `with_exc_info`; -1 on error.
int log(const Text &level, const Text &text, std::initializer_list<PyObject *> args = {}, bool with_exc_info = false);

/// `log.exception(text)` while an exception is being handled; -1 on error.
int log_exception(const Text &text);

// ---------------------------------------------------------------------------------------------
// The service's lock.

/// Holds `self._lock`, taken with its own `acquire`, which releases the GIL while it blocks.
/// `release()` gives it back and reports an error; the destructor gives it back on the paths
/// that leave early, keeping the pending exception.
class Held {
public:
    explicit Held(PyObject *self);
    ~Held() noexcept(false);
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    bool ok() const { return held_; }
    int release();

private:
    Ref lock_;
    bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// Threads and the message record.

/// A new `threading.Thread(target=target, name=name, daemon=True[, args=args])` through the
/// module's `threading` global.
Ref make_thread(PyObject *target, const Text &name, PyObject *args = nullptr);

/// Creates the thread `target` (as `make_thread`), stores it in the field and starts it.
int start_thread(PyObject *self, const Text &field_name, PyObject *target, const Text &thread_name,
                 PyObject *args = nullptr);

/// `from tamberlo.messages import Message`, made at the moment of use as the interpreter
/// makes it (through `__import__` when a host has replaced it).
Ref message_type();

}  // namespace tb
