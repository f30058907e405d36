// Everything that differs between the CPython versions the module supports (3.11, 3.12,
// 3.13), in one place: the rest of the module calls these and never tests a version itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000
#error "tamberlo.service needs CPython 3.11 or newer"
#endif

namespace tb::compat {

/// True once the interpreter has begun to finalize. Readable without the GIL.
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// `getattr(obj, name)` that tells absence apart: 1 with a new reference in `*out`, 0 when the
/// attribute is absent (an AttributeError is swallowed, nothing else is), -1 on error.
inline int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

/// Takes the pending exception, normalized and carrying its traceback; a new reference, or
/// nullptr when none is pending.
inline PyObject *take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

/// Makes `exc` (a reference the call takes over) the pending exception, with its traceback.
inline void raise_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

/// The version tag of `type`: a number that changes whenever the type or one of its bases
/// changes, so that what was looked up in it holds while the number stays the same; 0 when the
/// type has no valid tag.
inline unsigned int type_version(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

/// Calls `watched` whenever the dictionary `dict` changes, so that what was read from it can
/// be taken as still current until then; false when the interpreter cannot tell.
bool watch(PyObject *dict, void (*watched)());

/// A number that changes whenever `dict` changes, on interpreters without dictionary
/// watchers; 0 elsewhere.
inline uint64_t dict_version([[maybe_unused]] PyObject *dict) {
#if PY_VERSION_HEX >= 0x030C0000
    return 0;
#else
    return ((PyDictObject *) dict)->ma_version_tag;
#endif
}

/// Whether the interpreter keeps dictionary versions that `dict_version` can read.
constexpr bool versioned_dicts = PY_VERSION_HEX < 0x030C0000;

}  // namespace tb::compat
