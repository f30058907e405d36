// What the declarations of operations.hpp become when the module loads: bound arguments,
// text signatures, default objects, traceback entries, the module constants' first values, and
// the class and functions that hold the operations.
#include "operations.hpp"

#include <frameobject.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "names.hpp"

namespace tb {

// When the module loads, each row of the areas' tables is turned into a heap record that holds its
// names, defaults, docstring, code object and C method definition. The class, the module functions
// and the closures are then built from those records, so make_operations has to succeed before any
// of them is made. A call arrives as positional values and keyword names, is bound to an array of
// borrowed references, and runs the body; when the body fails, a traceback entry is added to its
// exception. The records are handed over to the rows for good, since Python's function and
// descriptor objects keep pointers into them.
struct Made {
    std::string qualname;              // "RecorderService.start", "reconnect_wait"
    std::string doc;                   // the docstring, its text signature first
    std::string params[kMaxParams];    // the parameters' names
    PyObject *names[kMaxParams] = {};  // the same, interned
    PyObject *defaults[kMaxParams] = {};
    PyObject *code = nullptr;        // the code object of its traceback entries
    PyObject *descriptor = nullptr;  // what the class or module holds (a reference of ours)
    PyMethodDef def{};
    wrapperbase wrapper{};  // the initializer's slot wrapper
};

// Stands apart from the class layout, whose loop in make_class accepts only methods and
// properties; the initializer is installed by install_initializer instead.
const Op op::init{"__init__"};

// Const because the Ops are const objects, with row_ mutable. It keeps the row's address, so the
// row must outlive the Op's use. A claim is not undone: running make_operations again over the
// same rows fails here.
int Op::claim(const Operation &row) const {
    if (row_) {
        PyErr_Format(PyExc_SystemError, "two rows declare the operation %s", literal());
        return -1;
    }
    row_ = &row;
    return 0;
}

namespace {

constexpr const char *kModuleName = "tamberlo.service";

// Every operation made so far, closures and functions included; make_class counts the class's own
// among them to check the layout.
std::vector<const Operation *> g_operations;
// Null until make has met the initializer's row. init_slot reads it unchecked, relying on
// make_class to refuse to build a class without it.
const Operation *g_initializer = nullptr;

// The default of a parameter as Python would evaluate its text when the module loads: None,
// True, False, a number, or a module global's value now. A new reference, or nullptr.
PyObject *default_object(const char *text) {
    // The three keywords are tested first because they are not entries of the module's globals,
    // where the last step looks.
    if (!std::strcmp(text, "None")) return Py_NewRef(Py_None);
    if (!std::strcmp(text, "True")) return Py_NewRef(Py_True);
    if (!std::strcmp(text, "False")) return Py_NewRef(Py_False);
    if ((*text >= '0' && *text <= '9') || *text == '-') {
        // A point or an exponent makes a float: "10.0" becomes 10.0, while "0" becomes the int 0.
        if (std::strpbrk(text, ".eE")) {
            Ref literal(PyUnicode_FromString(text));
            return literal ? PyFloat_FromString(literal.get()) : nullptr;
        }
        return PyLong_FromString(text, nullptr, 10);
    }
    // The lookup gives a borrowed reference, hence the new one taken on return. The global must
    // already be in place when the operation is made.
    PyObject *value = PyDict_GetItemString(module.globals, text);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", text);
        return nullptr;
    }
    return Py_NewRef(value);
}

// The parameters as a text signature lists them after `self`: "note=None, timeout=10.0".
int signature_text(const Operation &op, const Made &made, std::string &out) {
    for (int i = 0; i < op.nparams; ++i) {
        // No comma directly after the opening parenthesis: "start(" grows to "start(a", but
        // "start($self" to "start($self, a".
        if (!out.empty() && out.back() != '(') out += ", ";
        out += made.params[i];
        if (!made.defaults[i]) continue;
        // Shows the default's value and not its source text, so a default that names a module
        // global appears as that global's value at load.
        Ref shown(PyObject_Repr(made.defaults[i]));
        const char *text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
        if (!text) return -1;
        out += '=';
        out += text;
    }
    return 0;
}

// The source file of a row as the project names it ("src/core/session.cpp"), for tracebacks.
const char *project_path(const char *file) {
    // The compiler may give a path with a build directory in front; everything before "src/core/"
    // is cut off, and a path without it is kept whole.
    const char *at = std::strstr(file, "src/core/");
    return at ? at : file;
}

// For a closure, the part of its qualified name after the last dot. The result points into the
// Op's own text, so it can serve as ml_name without a copy.
const char *short_name(const Operation &op) {
    if (op.role != Role::closure) return op.name();
    const char *dot = std::strrchr(op.name(), '.');
    return dot ? dot + 1 : op.name();
}

// Splits a parameter list, "a, b=None", into the parameters' names and their defaults' texts
// (empty for a required parameter).
void split(const char *params, std::string *names, std::string *defaults) {
    // For "a, b=None", names becomes {"a", "b"} and defaults {"", "None"}. Spaces are dropped
    // everywhere. The index k is not checked here: binding::row has already limited the list to
    // kMaxParams when compiling.
    int k = 0;
    std::string *into = &names[0];
    for (const char *c = params; *c; ++c) {
        if (*c == ',') {
            into = &names[++k];
        } else if (*c == '=') {
            into = &defaults[k];
        } else if (*c != ' ') {
            *into += *c;
        }
    }
}

// Claims the name, fills a new record, and only at the end publishes it through the slot and
// op.made, so the entry never finds a half-built record.
int make(const Operation &op) {
    if (op.id->claim(op) < 0) return -1;
    auto made = std::make_unique<Made>();
    switch (op.role) {
    case Role::function: made->qualname = op.name(); break;
    case Role::closure: made->qualname = op.name(); break;
    default: made->qualname = std::string(id::RecorderService.literal()) + "." + op.name(); break;
    }
    std::string defaults[kMaxParams];
    split(op.params, made->params, defaults);
    for (int i = 0; i < op.nparams; ++i) {
        // Interned so that bind can usually match a keyword by comparing pointers.
        if (!(made->names[i] = PyUnicode_InternFromString(made->params[i].c_str()))) return -1;
        if (!defaults[i].empty() && !(made->defaults[i] = default_object(defaults[i].c_str()))) return -1;
    }

    std::string text = std::string(op.role == Role::initializer ? "__init__" : short_name(op)) + "(";
    // "$self" marks the parameter that inspect drops for a bound method. Functions and closures
    // take no such argument.
    if (op.role != Role::function && op.role != Role::closure) text += "$self";
    if (signature_text(op, *made, text) < 0) return -1;
    // The line "--" after the closing parenthesis is how CPython tells a text signature from the
    // docstring proper; without it the signature would show up as part of __doc__.
    made->doc = text + ")\n--\n\n" + op.doc;

    // An empty code object that carries only file, name and line: enough for a traceback to point
    // at the operation's row.
    made->code = (PyObject *) PyCode_NewEmpty(project_path(op.file), made->qualname.c_str(), op.line);
    if (!made->code) return -1;

    // CPython keeps the pointers to def, its name and its doc without copying them, which is why
    // they live in the record and not on the stack.
    made->def.ml_name = short_name(op);
    made->def.ml_meth = op.entry;
    made->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    made->def.ml_doc = made->doc.c_str();

    *op.slot = &op;
    op.made = made.release();
    if (op.role == Role::initializer) g_initializer = &op;
    g_operations.push_back(&op);
    return 0;
}

// -- binding arguments ---------------------------------------------------------------------

// The interpreter's TypeError for too many positional arguments.
void too_many(const Operation &op, bool has_self, Py_ssize_t nargs) {
    // Python counts self among the arguments. For "timeout=10.0" on a method called with two
    // values, lo is 1, hi is 2 and given is 3: "takes from 1 to 2 positional arguments but 3 were
    // given".
    const int self_n = has_self ? 1 : 0;
    const int lo = op.nrequired + self_n, hi = op.nparams + self_n;
    const Py_ssize_t given = nargs + self_n;
    const char *qualname = op.made->qualname.c_str();
    if (lo == hi)
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", qualname, hi,
                     hi == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    else
        PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given", qualname, lo,
                     hi, given, given == 1 ? "was" : "were");
}

// The interpreter's TypeError for missing required arguments: "missing 2 required positional
// arguments: 'a' and 'b'".
void missing(const Operation &op, PyObject **out) {
    // Counted beforehand because the separator depends on the total: two names give "'a' and 'b'",
    // three give "'a', 'b', and 'c'".
    int count = 0;
    for (int i = 0; i < op.nrequired; ++i) count += out[i] == nullptr;
    std::string names;
    int seen = 0;
    for (int i = 0; i < op.nrequired; ++i) {
        if (out[i]) continue;
        ++seen;
        if (seen > 1) names += seen == count ? (count > 2 ? ", and " : " and ") : ", ";
        names += "'" + op.made->params[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", op.made->qualname.c_str(),
                 count, count == 1 ? "" : "s", names.c_str());
}

// A closure has a self too, but it is stored in the function object and not passed by the caller,
// so error texts must not count it.
bool has_self(const Operation &op) { return op.role != Role::function && op.role != Role::closure; }

}  // namespace

// The caller provides room for op.nparams entries in out. The references are borrowed from args or
// from the record's defaults and must not be released. On -1 an exception is set and out may be
// partly filled.
int binding::bind(const Operation &op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    const Made &made = *op.made;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Checked before anything is written, as the copies below would otherwise run past the end of
    // out.
    if (nargs > op.nparams) {
        too_many(op, has_self(op), nargs);
        return -1;
    }
    // The common case: without keywords, once the required parameters are covered, every remaining
    // one has a default.
    if (nkw == 0 && nargs >= op.nrequired) {
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        for (int i = (int) nargs; i < op.nparams; ++i) out[i] = made.defaults[i];
        return 0;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // Null marks a parameter not given yet; the checks for duplicate and missing arguments both
    // depend on it, so defaults wait until the end.
    for (int i = (int) nargs; i < op.nparams; ++i) out[i] = nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        for (int i = 0; i < op.nparams && found < 0; ++i)
            if (key == made.names[i]) found = i;
        // A keyword built at run time may be equal without being the interned object, so a failed
        // search by pointer is repeated by content.
        for (int i = 0; i < op.nparams && found < 0; ++i)
            if (PyUnicode_Compare(key, made.names[i]) == 0) found = i;
        // PyUnicode_Compare returns -1 both for "less" and for an error; only the pending
        // exception tells them apart.
        if (PyErr_Occurred()) return -1;
        if (found < 0) {
            if (has_self(op) && PyUnicode_CompareWithASCIIString(key, "self") == 0)
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'self'", made.qualname.c_str());
            else
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", made.qualname.c_str(),
                             key);
            return -1;
        }
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", made.qualname.c_str(),
                         made.params[found].c_str());
            return -1;
        }
        // Keyword values follow the positional ones in args, in the order of kwnames.
        out[found] = args[nargs + k];
    }
    for (int i = 0; i < op.nrequired; ++i) {
        if (!out[i]) {
            missing(op, out);
            return -1;
        }
    }
    for (int i = op.nrequired; i < op.nparams; ++i)
        if (!out[i]) out[i] = made.defaults[i];
    return 0;
}

void binding::left(const Operation &op) { add_traceback_entry(op); }

void add_traceback_entry(const Operation &op) {
    if (compat::finalizing() || !op.made || !PyErr_Occurred()) return;
    // The exception is set aside while the frame is created, so that a failure there can be
    // cleared without losing it. It is restored before PyTraceBack_Here, which extends the pending
    // exception.
    PyObject *pending = compat::take_exception();
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject *) op.made->code, module.globals, nullptr);
    if (!frame) PyErr_Clear();
    compat::raise_exception(pending);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

PyObject *call_directly(const Operation &op, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    PyObject *bound[kMaxParams];
    PyObject *const *given = args;  // every parameter given by position: nothing to bind
    // With exactly nparams positional values and no keywords, args already has the layout the body
    // reads and is passed on uncopied.
    if (nargs != op.nparams || kwnames) {
        if (binding::bind(op, args, nargs, kwnames, bound) < 0) return nullptr;
        given = bound;
    }
    PyObject *result = op.run(Call{self, op}, given);
    if (!result) binding::left(op);
    return result;
}

// Null until make_class or make_function has run for the operation, and for a closure at all
// times, since make_closure stores nothing.
PyObject *descriptor_of(const Operation &op) { return op.made ? op.made->descriptor : nullptr; }

// Stops at the first failure, leaving the rows before it made. Rows of constants are skipped.
int make_operations(std::span<const Area> areas) {
    for (const Area &area : areas)
        for (const Row &row : area)
            if (!row.constant && make(row.operation) < 0) return -1;
    return 0;
}

// -- constants -----------------------------------------------------------------------------

Constant::Constant(const char *name, double value) : Text(name), kind_(Kind::number), items_(1) { values_[0] = value; }

Constant::Constant(const char *name, std::initializer_list<double> values) : Text(name), kind_(Kind::tuple) {
    // Values beyond kMaxItems are not stored.
    for (double v : values)
        if (items_ < kMaxItems) values_[items_++] = v;
}

Constant::Constant(const char *name, Count value) : Text(name), kind_(Kind::count), count_(value.value) {}

Constant::Constant(const char *name, CopiedFrom from) : Text(name), kind_(Kind::copied), from_(&from.module) {}

Ref Constant::value() const {
    switch (kind_) {
    case Kind::number: return number(values_[0]);
    case Kind::count: return Ref(PyLong_FromLong(count_));
    case Kind::copied: {
        // Reads the module global first, then its attribute with this constant's own name; an
        // empty Ref passes on the failure of either.
        Ref source = global(*from_);
        return source ? attr(source.get(), *this) : Ref();
    }
    case Kind::tuple: break;
    }
    Ref items(PyTuple_New(items_));
    for (int i = 0; items && i < items_; ++i) {
        PyObject *item = PyFloat_FromDouble(values_[i]);
        // The slots not filled yet are null, which the tuple's deallocation accepts.
        if (!item) return Ref();
        PyTuple_SET_ITEM(items.get(), i, item);
    }
    return items;
}

namespace {

// The initializer as the class's tp_init: the arguments come as a tuple and a dict.
int init_slot(PyObject *self, PyObject *args, PyObject *kwds) {
    const Operation &op = *g_initializer;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject *bound[kMaxParams];
    int rc;
    // Without keywords the tuple's own storage serves as the argument array.
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) {
        rc = binding::bind(op, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, bound);
    } else {
        // Rebuilds the layout bind expects. With two positional values a and b and serial=c, stack
        // is {a, b, c}, nargs stays 2 and kwnames is ("serial",).
        std::vector<PyObject *> stack(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
        Ref kwnames(PyTuple_New(PyDict_GET_SIZE(kwds)));
        if (!kwnames) return -1;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            // The tuple takes over a reference, so the key needs one of its own; the values stay
            // borrowed from kwds, which lives through the call.
            PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
            stack.push_back(value);
        }
        rc = binding::bind(op, stack.data(), nargs, kwnames.get(), bound);
    }
    if (rc < 0) return -1;
    Ref result(op.run(Call{self, op}, bound));
    if (!result) {
        binding::left(op);
        return -1;
    }
    return 0;
}

// `__init__` as the class's namespace holds it: a slot wrapper around `init_slot`.
PyObject *call_init(PyObject *self, PyObject *args, void *wrapped, PyObject *kwds) {
    // `wrapped` is the init_slot pointer that install_initializer gave to the descriptor.
    if (((initproc) wrapped)(self, args, kwds) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Installs the initializer on `cls`: `__init__` in its namespace, a slot wrapper around
// `init_slot`, and `init_slot` itself as the class's tp_init.
int install_initializer(PyObject *cls) {
    const Operation &op = *g_initializer;
    Made &made = const_cast<Made &>(*op.made);
    made.wrapper.name = "__init__";
    made.wrapper.offset = offsetof(PyHeapTypeObject, ht_type.tp_init);
    made.wrapper.function = (void *) init_slot;
    made.wrapper.wrapper = (wrapperfunc) (void (*)(void)) call_init;
    made.wrapper.doc = made.doc.c_str();
    made.wrapper.flags = PyWrapperFlag_KEYWORDS;
    if (!(made.wrapper.name_strobj = PyUnicode_InternFromString("__init__"))) return -1;
    Ref descr(PyDescr_NewWrapper((PyTypeObject *) cls, &made.wrapper, (void *) init_slot));
    // Setting `__init__` makes the type recompute its tp_init, so the direct assignment has to
    // come after it or could be overwritten.
    if (!descr || PyObject_SetAttrString(cls, "__init__", descr.get()) < 0) return -1;
    made.descriptor = Py_NewRef(descr.get());
    ((PyTypeObject *) cls)->tp_init = init_slot;
    // Drops the type's cached lookups after its slot was written directly.
    PyType_Modified((PyTypeObject *) cls);
    return 0;
}

}  // namespace

Ref make_class(const char *doc, std::span<const Op *const> layout) {
    const char *name = id::RecorderService.literal();
    if (!g_initializer) {
        PyErr_SetString(PyExc_SystemError, "RecorderService has no initializer");
        return Ref();
    }
    // The class is made with its text signature leading its docstring, where inspect reads a
    // class's signature (the type keeps that text); its `__doc__`, which a class made in Python
    // takes from its namespace, is then set to the docstring alone.
    std::string signed_doc = std::string(name) + "(";
    // The class's signature has no "$self", as the caller of the class passes none.
    if (signature_text(*g_initializer, *g_initializer->made, signed_doc) < 0) return Ref();
    signed_doc += std::string(")\n--\n\n") + doc;
    Ref ns(PyDict_New());
    Ref modname(PyUnicode_FromString(kModuleName));
    PyObject *qualname = id::RecorderService;
    Ref signed_text(PyUnicode_FromString(signed_doc.c_str()));
    Ref text(PyUnicode_FromString(doc));
    if (!ns || !modname || !qualname || !signed_text || !text ||
        PyDict_SetItemString(ns.get(), "__module__", modname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", signed_text.get()) < 0)
        return Ref();
    Ref bases(PyTuple_Pack(1, (PyObject *) &PyBaseObject_Type));
    if (!bases) return Ref();
    Ref cls(PyObject_CallFunctionObjArgs((PyObject *) &PyType_Type, qualname, bases.get(), ns.get(), nullptr));
    if (!cls || PyObject_SetAttrString(cls.get(), "__doc__", text.get()) < 0 || install_initializer(cls.get()) < 0)
        return Ref();

    size_t placed = 0;
    for (const Op *entry : layout) {
        const Operation *op = entry->row();
        // Catches a layout name that no row claimed as well as one whose row is a function, a
        // closure or the initializer.
        if (!op || (op->role != Role::method && op->role != Role::property)) {
            PyErr_Format(PyExc_SystemError, "the class layout names %s, which no row declares for the class",
                         entry->literal());
            return Ref();
        }
        Made &made = const_cast<Made &>(*op->made);
        Ref descr(PyDescr_NewMethod((PyTypeObject *) cls.get(), &made.def));
        if (!descr) return Ref();
        if (op->role == Role::property) {
            // Only a getter is passed, which makes the property read-only.
            descr = Ref(PyObject_CallOneArg((PyObject *) &PyProperty_Type, descr.get()));
            if (!descr) return Ref();
        }
        if (PyObject_SetAttr(cls.get(), *entry, descr.get()) < 0) return Ref();
        made.descriptor = Py_NewRef(descr.get());
        ++placed;
    }
    size_t declared = 0;
    // The loop above finds layout names without a row; this count finds the reverse. A method row
    // left out of the layout makes declared one larger than placed.
    for (const Operation *op : g_operations) declared += op->role == Role::method || op->role == Role::property;
    if (placed != declared) {
        PyErr_SetString(PyExc_SystemError, "an operation of the class is missing from its layout");
        return Ref();
    }
    return cls;
}

Ref make_function(const Operation &row) {
    if (row.role != Role::function || !row.made) {
        PyErr_Format(PyExc_SystemError, "%s is no function of the module", row.name());
        return Ref();
    }
    Made &made = const_cast<Made &>(*row.made);
    Ref modname(PyUnicode_FromString(kModuleName));
    if (!modname) return Ref();
    // The null self is what the body later receives as call.self.
    Ref fn(PyCFunction_NewEx(&made.def, nullptr, modname.get()));
    if (fn) made.descriptor = Py_NewRef(fn.get());
    return fn;
}

Ref make_closure(const Op &name, PyObject *self) {
    const Operation *row = name.row();
    if (!row || row->role != Role::closure) {
        PyErr_Format(PyExc_SystemError, "%s is no closure of the module", name.literal());
        return Ref();
    }
    // Each call gives a new function that holds its own reference to self, while all of them share
    // the row's one method definition.
    return Ref(PyCFunction_NewEx(&const_cast<Made &>(*row->made).def, self, nullptr));
}

}  // namespace tb
