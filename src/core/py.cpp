// The helpers of py.hpp.
#include "py.hpp"

#include <cstring>

#include "names.hpp"
#include "operations.hpp"

namespace tb {

// Gives the operations Python's own behaviour from C++: name lookup, attribute access, calls,
// comparisons, logging, locking and imports, with short cuts where the outcome is the same. The
// shared state is this module record, the lists of constants and the version behind the globals
// cache. The constants only register themselves when constructed; the make_all functions must
// create their Python objects before any helper uses them, and module.globals must be set before
// watch_globals runs. Failures travel as an empty Ref or -1 with the Python error set.
Module module;

namespace {

// The list heads start as constant nulls, which C++ sets before any constructor runs, so constants
// in other source files can link themselves in whatever order they are initialised.
Text *g_texts = nullptr;         // every Text, linked as they are constructed
Keywords *g_keywords = nullptr;  // every Keywords
Number *g_numbers = nullptr;     // every Number

// The version of the module's namespace for the globals cache: it changes whenever the
// namespace does. 0 means "do not cache".
uint64_t g_globals_epoch = 0;

void globals_changed() { ++g_globals_epoch; }

// Where dicts carry their own version, that is used; otherwise the epoch counted by
// globals_changed. Either way an unchanged non-zero value means that cached lookups still hold.
inline uint64_t globals_version() {
    if constexpr (compat::versioned_dicts) return compat::dict_version(module.globals);
    return g_globals_epoch;
}

const Text kMonotonic{"monotonic"};
const Text kAcquire{"acquire"};
const Text kRelease{"release"};
const Text kThread{"Thread"};
const Text kImport{"__import__"};
const Text kMessagesModule{"tamberlo.messages"};
const Text kMessage{"Message"};
const Text kException{"exception"};
const Keywords kThreadKeywords{"target", "name", "daemon"};
// The names must stand in the same order as the values make_thread passes, since a vectorcall
// matches keywords to values by position.
const Keywords kThreadKeywordsWithArgs{"target", "name", "daemon", "args"};
const Keywords kExcInfo{"exc_info"};
// A Keywords only for its tuple: message_type passes it as the from-list of the import.
const Keywords kMessageFromList{"Message"};

// Whether the class of `self` leaves the attribute `name` to the instance: it defines no data
// descriptor of that name, and attributes are looked up the generic way.
inline bool instance_decides(PyTypeObject *type, const Text &name) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject *descr = name.class_attribute(type);
    // A descriptor without tp_descr_set gives way to the instance's dict in Python's lookup order,
    // so reading or writing that dict directly gives the normal result.
    return !descr || !Py_TYPE(descr)->tp_descr_set;
}

// The instance's own namespace, or nullptr when it has none (yet).
inline PyObject *instance_dict(PyObject *self) {
    PyObject **slot = _PyObject_GetDictPtr(self);
    return slot ? *slot : nullptr;
}

// Whether `self.<name>` finds this module's operation: the class holds its descriptor and the
// instance does not hide it. 1, 0 or -1.
int is_own(PyObject *self, const Text &name, const Operation &op) {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    PyObject *descr = name.class_attribute(type);
    // Compared by identity, so an override in a subclass or a replaced class attribute counts as
    // not ours and takes the ordinary call path.
    if (!descr || descr != descriptor_of(op)) return 0;
    if (op.role == Role::property) return 1;  // a data descriptor: the instance cannot hide it
    PyObject *dict = instance_dict(self);
    if (!dict) return 1;
    // A method is a non-data descriptor, so an entry of the same name in the instance's dict hides
    // it.
    if (PyDict_GetItemWithError(dict, name)) return 0;
    return PyErr_Occurred() ? -1 : 1;
}

}  // namespace

// -- Text and Keywords ---------------------------------------------------------------------

Text::Text(const char *literal) : literal_(literal), next_(g_texts) { g_texts = this; }

// Objects that already exist are skipped, so a call after a failed one carries on where that one
// stopped.
int Text::make_all() {
    for (Text *t = g_texts; t; t = t->next_)
        if (!t->object_ && !(t->object_ = PyUnicode_InternFromString(t->literal_))) return -1;
    return 0;
}

Keywords::Keywords(std::initializer_list<const char *> names) : next_(g_keywords) {
    for (const char *n : names)
        if (count_ < Args::kMax) names_[count_++] = n;
    g_keywords = this;
}

int Keywords::make_all() {
    for (Keywords *k = g_keywords; k; k = k->next_) {
        if (k->tuple_) continue;
        // The Ref owns the tuple until it is complete: a failure halfway frees it with the names
        // put in so far, and tuple_ stays null.
        Ref t(PyTuple_New(k->count_));
        if (!t) return -1;
        for (int i = 0; i < k->count_; ++i) {
            PyObject *name = PyUnicode_InternFromString(k->names_[i]);
            if (!name) return -1;
            PyTuple_SET_ITEM(t.get(), i, name);
        }
        k->tuple_ = t.release();
    }
    return 0;
}

Number::Number(double value) : value_(value), next_(g_numbers) { g_numbers = this; }

int Number::make_all() {
    for (Number *n = g_numbers; n; n = n->next_)
        if (!n->object_ && !(n->object_ = PyFloat_FromDouble(n->value_))) return -1;
    return 0;
}

int watch_globals() {
    // Caching starts only once the watch is in place. If it cannot be set, the epoch stays 0,
    // global() looks in the dict each time, and this still returns 0 because only speed is lost.
    if constexpr (!compat::versioned_dicts)
        if (compat::watch(module.globals, globals_changed)) g_globals_epoch = 1;
    return 0;
}

// -- globals, attributes and fields --------------------------------------------------------

Ref global(const Text &name) {
    const uint64_t version = globals_version();
    // The cached pointer holds no reference of its own. It is valid because the namespace keeps
    // the value alive, and replacing or deleting the entry changes the version.
    if (version && name.global_version_ == version) return Ref::borrow(name.global_);
    PyObject *value = PyDict_GetItemWithError(module.globals, name);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        return Ref();
    }
    name.global_ = value;
    name.global_version_ = version;
    return Ref::borrow(value);
}

// Looks in the module's globals before the builtins, as Python does, so a global of the same name
// shadows the builtin. Nothing is cached here.
Ref builtin(const Text &name) {
    PyObject *value = PyDict_GetItemWithError(module.globals, name);
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(module.builtins, name);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return Ref::borrow(value);
}

// Only a missing attribute becomes None; another error comes back as an empty Ref.
Ref attr_or_none(PyObject *obj, PyObject *name) {
    Ref value;
    int rc = attr_opt(obj, name, value);
    if (rc < 0) return Ref();
    return rc ? std::move(value) : Ref::borrow(Py_None);
}

// Reads the instance's dict directly when the class lets the instance decide. A miss there goes to
// the full lookup, which finds class attributes and raises the usual AttributeError.
Ref field(PyObject *self, const Text &name) {
    if (instance_decides(Py_TYPE(self), name)) {
        if (PyObject *dict = instance_dict(self)) {
            PyObject *value = PyDict_GetItemWithError(dict, name);
            if (value) return Ref::borrow(value);
            if (PyErr_Occurred()) return Ref();
        }
    }
    return Ref(PyObject_GetAttr(self, name));
}

int set_field(PyObject *self, const Text &name, PyObject *value) {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_setattro == PyObject_GenericSetAttr) {
        PyObject *descr = name.class_attribute(type);
        // The dict is written directly only if no data descriptor, such as a property with a
        // setter or a slot, would intercept the assignment. An instance without a dict yet also
        // takes the general path.
        if (!descr || !Py_TYPE(descr)->tp_descr_set)
            if (PyObject *dict = instance_dict(self)) return PyDict_SetItem(dict, name, value);
    }
    return PyObject_SetAttr(self, name, value);
}

int set_field(PyObject *self, const Text &name, double value) {
    Ref v = number(value);
    return v ? set_field(self, name, v.get()) : -1;
}

int field_truth(PyObject *self, const Text &name) { return truth(field(self, name)); }

// Works as "self.name += 1" does, on whatever number type the field holds; a missing field is an
// error and does not start from 0.
int bump_field(PyObject *self, const Text &name) {
    Ref value = field(self, name);
    if (!value) return -1;
    Ref one(PyLong_FromLong(1));
    if (!one) return -1;
    Ref next(PyNumber_InPlaceAdd(value.get(), one.get()));
    return next ? set_field(self, name, next.get()) : -1;
}

// -- calls ---------------------------------------------------------------------------------

Args::Args(std::initializer_list<PyObject *> values, PyObject *names) : kwnames(names) {
    // Values start at slot 2. The two slots before them are spare: call_method puts the object in
    // slot 1, and the offset flag lets the callee overwrite the slot before its first argument for
    // a moment.
    for (PyObject *v : values)
        if (count < kMax) slots[2 + count++] = v;
}

Ref invoke(PyObject *fn, const Args &args) {
    return Ref(PyObject_Vectorcall(fn, args.slots + 2, (size_t) args.positional() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   args.kwnames));
}

Ref call_method(PyObject *obj, PyObject *name, const Args &args) {
    // The object counts as the first positional argument, hence the + 1 below: a call with two
    // values passes three. Slot 0 is then the spare one.
    args.slots[1] = obj;
    return Ref(PyObject_VectorcallMethod(
        name, args.slots + 1, (size_t) (args.positional() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, args.kwnames));
}

// Calls this module's own method directly when is_own finds that Python's lookup would reach it.
// Overrides and instance attributes go through the ordinary method call, so replacing an operation
// still works.
Ref self_call(PyObject *self, const Op &name, const Args &args) {
    if (const Operation *op = name.row(); op && op->role == Role::method) {
        int own = is_own(self, name, *op);
        if (own < 0) return Ref();
        if (own) return Ref(call_directly(*op, self, args.values(), args.positional(), args.kwnames));
    }
    return call_method(self, name, args);
}

int self_call_truth(PyObject *self, const Op &name, const Args &args) { return truth(self_call(self, name, args)); }

// Same short cut as self_call, but for a property: it is read without arguments, and an override
// falls back to the attribute lookup.
Ref running_value(PyObject *self) {
    if (const Operation *op = op::running.row()) {
        int own = is_own(self, op::running, *op);
        if (own < 0) return Ref();
        if (own) return Ref(call_directly(*op, self, nullptr, 0, nullptr));
    }
    return Ref(PyObject_GetAttr(self, op::running));
}

int running(PyObject *self) { return truth(running_value(self)); }

// -- values --------------------------------------------------------------------------------

int order(PyObject *a, int op, PyObject *b) {
    // Only exact floats are compared in C, since a subclass may define its own comparison. A NaN
    // on either side makes all four orderings 0, as in Python.
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_GT: return x > y;
        case Py_GE: return x >= y;
        default: break;
        }
    }
    return PyObject_RichCompareBool(a, b, op);
}

int equal(PyObject *a, PyObject *b, int op) {
    // Equality of two texts is reflexive, so the identity shortcut gives the same answer.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyObject_RichCompareBool(a, b, op);
    // Compares in full, without the identity shortcut of PyObject_RichCompareBool, so a NaN object
    // is not equal to itself, just as == says.
    return truth(Ref(PyObject_RichCompare(a, b, op)));
}

Ref tuple(std::initializer_list<PyObject *> items) {
    Ref t(PyTuple_New((Py_ssize_t) items.size()));
    if (!t) return t;
    Py_ssize_t i = 0;
    // SET_ITEM takes over a reference, so each item gets a new one first. The items must not be
    // null.
    for (PyObject *item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
    return t;
}

Ref wall_now() {
    // The global is looked up at each call, so a clock put in its place in the module's namespace
    // is used at once.
    Ref time = global(id::time);
    return time ? call_method(time.get(), id::time) : Ref();
}

Ref mono_now() {
    Ref time = global(id::time);
    return time ? call_method(time.get(), kMonotonic) : Ref();
}

// -- exceptions being handled --------------------------------------------------------------

Caught::Caught(const Operation &catcher, bool with_entry) {
    // The entry must be added while the exception is still pending, because the next line takes it
    // off the error indicator. The exception then becomes the handled one, as inside an except
    // block, and the destructor puts the previous one back.
    if (with_entry) add_traceback_entry(catcher);
    exc_ = compat::take_exception();
    previous_ = PyErr_GetHandledException();
    PyErr_SetHandledException(exc_);
}

Caught::~Caught() noexcept(false) {
    // Once the interpreter is finalizing no Python call is made; the references are left as they
    // are.
    if (compat::finalizing()) return;
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
    Py_XDECREF(exc_);
}

// Raising uses up a reference, so a new one is passed and the destructor can still drop its own.
void Caught::raise_again() { compat::raise_exception(Py_NewRef(exc_)); }

// -- logging -------------------------------------------------------------------------------

int log(const Text &level, const Text &text, std::initializer_list<PyObject *> args, bool with_exc_info) {
    Ref logger = global(id::log);
    if (!logger) return -1;
    Args call_args;
    call_args.slots[2 + call_args.count++] = text;
    // One place is kept free for exc_info, so arguments beyond kMax - 1 values, counting the text,
    // are dropped.
    for (PyObject *a : args)
        if (call_args.count < Args::kMax - 1) call_args.slots[2 + call_args.count++] = a;
    if (with_exc_info) {
        // This last value is a keyword argument: kwnames names it, so it is not counted among the
        // positional ones.
        call_args.slots[2 + call_args.count++] = Py_True;
        call_args.kwnames = kExcInfo;
    }
    return call_method(logger.get(), level, call_args) ? 0 : -1;
}

// The logger's exception method adds the traceback of the exception being handled, so call this
// while a Caught is alive.
int log_exception(const Text &text) { return log(kException, text); }

// -- the lock ------------------------------------------------------------------------------

Held::Held(PyObject *self) : lock_(field(self, id::_lock)) {
    // If the lock cannot be read or acquired, held_ stays false with the Python error set, and
    // neither release() nor the destructor will then release it.
    if (lock_ && call_method(lock_.get(), kAcquire)) held_ = true;
}

int Held::release() {
    if (!held_) return 0;
    // Cleared before the call, so the destructor does not release a second time if this release
    // raises.
    held_ = false;
    return call_method(lock_.get(), kRelease) ? 0 : -1;
}

Held::~Held() noexcept(false) {
    if (!held_ || compat::finalizing()) return;
    held_ = false;
    // A pending exception is set aside, because Python code must not be called with one set, and
    // put back afterwards. A failure of the release itself is only reported, so it cannot replace
    // the exception already on its way.
    PyObject *pending = compat::take_exception();
    PyObject *r = PyObject_CallMethodNoArgs(lock_.get(), kRelease);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.get());
    if (pending) compat::raise_exception(pending);
}

// -- threads and the message record --------------------------------------------------------

Ref make_thread(PyObject *target, const Text &name, PyObject *args) {
    Ref threading = global(id::threading);
    if (!threading) return Ref();
    Ref cls = attr(threading.get(), kThread);
    if (!cls) return Ref();
    // All values are passed by keyword. The True is daemon, so the thread does not keep the
    // interpreter from exiting.
    if (args) return invoke(cls.get(), Args({target, name, Py_True, args}, kThreadKeywordsWithArgs));
    return invoke(cls.get(), Args({target, name, Py_True}, kThreadKeywords));
}

int start_thread(PyObject *self, const Text &field_name, PyObject *target, const Text &thread_name, PyObject *args) {
    Ref thread = make_thread(target, thread_name, args);
    // The thread is stored in its field before it starts, so its body already finds itself there.
    if (!thread || set_field(self, field_name, thread.get()) < 0) return -1;
    return call_method(thread.get(), id::start) ? 0 : -1;
}

Ref message_type() {
    // IMPORT_NAME: the interpreter's own import unless a host has replaced __import__.
    PyObject *import_func = PyDict_GetItemWithError(module.builtins, kImport);
    if (!import_func) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    Ref mod;
    // The unreplaced import is called through the C API; a host's replacement gets the same five
    // arguments as from an import statement: name, globals, locals, from-list and level 0.
    if (import_func == module.import_func) {
        mod = Ref(PyImport_ImportModuleLevelObject(kMessagesModule, module.globals, Py_None, kMessageFromList, 0));
    } else {
        Ref level(PyLong_FromLong(0));
        if (!level) return Ref();
        mod =
            invoke(import_func, {kMessagesModule.get(), module.globals, Py_None, kMessageFromList.get(), level.get()});
    }
    if (!mod) return Ref();

    // IMPORT_FROM: the attribute, else a submodule of that name, else ImportError.
    Ref cls;
    int rc = attr_opt(mod.get(), kMessage, cls);
    if (rc != 0) return rc > 0 ? std::move(cls) : Ref();
    Ref package = attr(mod.get(), id::dunder_name);
    if (!package) {
        PyErr_Clear();
    } else if (PyUnicode_Check(package.get())) {
        Ref full(PyUnicode_FromFormat("%U.%U", package.get(), kMessage.get()));
        if (!full) return Ref();
        // Looks for "<module name>.Message" among the modules already imported; this finds a
        // submodule not yet set as an attribute of its package, as can happen in a circular
        // import.
        if (PyObject *sub = PyImport_GetModule(full.get())) return Ref(sub);
        if (PyErr_Occurred()) return Ref();
    }
    // The error names the module by its own name, or by the name it was imported under if that
    // could not be read.
    Ref name = package ? std::move(package) : Ref::borrow(kMessagesModule.get());
    Ref path(PyModule_GetFilenameObject(mod.get()));
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        // A module without a file name raises here; that error is dropped in favour of the
        // ImportError with "unknown location".
        PyErr_Clear();
        message =
            Ref(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", kMessage.get(), name.get()));
    } else {
        message =
            Ref(PyUnicode_FromFormat("cannot import name %R from %R (%S)", kMessage.get(), name.get(), path.get()));
    }
    if (message) PyErr_SetImportError(message.get(), name.get(), path ? path.get() : nullptr);
    return Ref();
}

}  // namespace tb
