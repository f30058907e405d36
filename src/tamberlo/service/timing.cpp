// The module-level timing functions that tell a supervising loop when to
// reconnect, restart after an error or search for the robot, and how long
// to back off. They keep no state and read their constants from the
// module's namespace at each call.
#include <climits>

#include "ops.hpp"
#include "policy.hpp"

namespace tb {

namespace {

using Fast = PyObject *(*) (PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// Small ints of the formulas (immortal in practice; held for the process's life).
PyObject *g_zero = nullptr;
PyObject *g_one = nullptr;
PyObject *g_two = nullptr;
PyObject *g_five = nullptr;

// Our own wait functions, held so that their identity stays ours while a
// host may have replaced the module attribute.
PyObject *g_reconnect_wait = nullptr;
PyObject *g_restart_wait = nullptr;
PyObject *g_rediscovery_wait = nullptr;

// `a <op> b` by Python's rules: 1, 0, or -1 with an exception set. Two exact
// floats are compared directly, as float's own comparison does.
inline int compare(PyObject *a, PyObject *b, int op) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
        double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        switch (op) {
        case Py_LT: return x < y;
        case Py_GE: return x >= y;
        default: break;
        }
    }
    return PyObject_RichCompareBool(a, b, op);
}

// Returns min(product, cap) as Python's min picks it: cap only when cap < product.
Ref py_capped(Ref product, PyObject *cap) {
    int smaller = PyObject_RichCompareBool(cap, product.get(), Py_LT);
    if (smaller < 0) return Ref();
    return smaller ? Ref::borrow(cap) : std::move(product);
}

// Returns base * 2**k with the object protocol.
Ref py_doubled(PyObject *base, PyObject *k) {
    Ref power(PyNumber_Power(g_two, k, Py_None));
    if (!power) return Ref();
    return Ref(PyNumber_Multiply(base, power.get()));
}

// Counts up to which the formula is computed as written: 2**1023 is the
// largest power of two a float holds.
constexpr long long kPlainCounts = 1023;
// The largest count whose power is ever built (2**(2**20) takes 128 KiB).
constexpr long long kLargestCount = 1LL << 20;

// min(base * 2**n, cap) for host constants of any type, computed as Python
// would. A count past kPlainCounts is approached by doubling the exponent,
// stopping as soon as the cap decides, so that a huge count costs no huge
// power; a product that stops changing (a zero base) is the answer as it
// stands. A product that still changes without reaching the cap by
// kLargestCount is refused with OverflowError instead of building an
// unbounded number.
Ref py_backoff(PyObject *base, PyObject *cap, PyObject *count, long long n) {
    Ref previous;
    for (long long k = kPlainCounts + 1; n > kPlainCounts && k < n && k <= kLargestCount; k *= 2) {
        Ref exponent(PyLong_FromLongLong(k));
        if (!exponent) return Ref();
        Ref product = py_doubled(base, exponent.get());
        if (!product) return Ref();
        int smaller = PyObject_RichCompareBool(cap, product.get(), Py_LT);
        if (smaller < 0) return Ref();
        if (smaller) return Ref::borrow(cap);
        if (previous) {
            int same = PyObject_RichCompareBool(product.get(), previous.get(), Py_EQ);
            if (same < 0) return Ref();
            if (same) return product;
            int growing = PyObject_RichCompareBool(previous.get(), product.get(), Py_LT);
            if (growing < 0) return Ref();
            if (!growing) break;
        }
        previous = std::move(product);
    }
    if (n > kLargestCount) {
        PyErr_SetString(PyExc_OverflowError, "attempt count too large for this backoff");
        return Ref();
    }
    Ref product = py_doubled(base, count);
    return product ? py_capped(std::move(product), cap) : Ref();
}

// The shared backoff of the two waits: min(base * 2**n, cap) with
// n = max(int(attempts), 0), base and cap read from the module now.
PyObject *backoff_wait(PyObject *attempts, PyObject *base_name, PyObject *cap_name) {
    Ref count = PyLong_CheckExact(attempts) ? Ref::borrow(attempts) : Ref(PyNumber_Long(attempts));
    if (!count) return nullptr;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (overflow) n = overflow > 0 ? LLONG_MAX : 0;
    if (n < 0) n = 0;
    Ref base = global(base_name);
    if (!base) return nullptr;
    Ref cap = global(cap_name);
    if (!cap) return nullptr;
    if (PyFloat_CheckExact(base.get())) {
        double b = PyFloat_AS_DOUBLE(base.get());
        if (PyFloat_CheckExact(cap.get()))
            return PyFloat_FromDouble(policy::backoff(b, PyFloat_AS_DOUBLE(cap.get()), n));
        Ref product = flt(policy::doubled(b, n));
        return product ? py_capped(std::move(product), cap.get()).release() : nullptr;
    }
    if (n == 0) count = Ref::borrow(g_zero);
    return py_backoff(base.get(), cap.get(), count.get(), n).release();
}

PyObject *reconnect_wait_of(PyObject *attempts) {
    return backoff_wait(attempts, N.RECONNECT_EVERY_S, N.RECONNECT_MAX_S);
}

PyObject *restart_wait_of(PyObject *attempts) {
    return backoff_wait(attempts, N.RESTART_AFTER_ERROR_S, N.RESTART_AFTER_ERROR_MAX_S);
}

PyObject *rediscovery_wait_of(PyObject *heard_ever, PyObject *attempts) {
    int heard = truth(heard_ever);
    if (heard < 0) return nullptr;
    Ref base = global(heard ? N.REDISCOVER_AFTER_S : N.SEARCH_AFTER_S);
    if (!base) return nullptr;
    if ((PyLong_CheckExact(attempts) || PyFloat_CheckExact(attempts)) && PyFloat_CheckExact(base.get())) {
        double count;
        if (PyFloat_CheckExact(attempts)) {
            count = PyFloat_AS_DOUBLE(attempts);
        } else {
            int overflow = 0;
            long long c = PyLong_AsLongLongAndOverflow(attempts, &overflow);
            if (c == -1 && PyErr_Occurred()) return nullptr;
            count = overflow ? (overflow > 0 ? 5.0 : 0.0) : (double) (c < 0 ? 0 : c > 5 ? 5 : c);
        }
        double b = PyFloat_AS_DOUBLE(base.get()), exponent = policy::rediscovery_exponent(count);
        Ref cap = global(N.REDISCOVER_MAX_S);
        if (!cap) return nullptr;
        if (PyFloat_CheckExact(cap.get()))
            return PyFloat_FromDouble(policy::rediscovery_wait(b, PyFloat_AS_DOUBLE(cap.get()), exponent));
        Ref boxed = flt(policy::rediscovery_product(b, exponent));
        return boxed ? py_capped(std::move(boxed), cap.get()).release() : nullptr;
    }
    // exponent = min(max(attempts, 0), 5)
    PyObject *exponent = attempts;
    int below = PyObject_RichCompareBool(g_zero, exponent, Py_GT);
    if (below < 0) return nullptr;
    if (below) exponent = g_zero;
    int above = PyObject_RichCompareBool(g_five, exponent, Py_LT);
    if (above < 0) return nullptr;
    if (above) exponent = g_five;
    Ref product = py_doubled(base.get(), exponent);
    if (!product) return nullptr;
    Ref cap = global(N.REDISCOVER_MAX_S);
    if (!cap) return nullptr;
    return py_capped(std::move(product), cap.get()).release();
}

// Calls `fn`, the module's current one-argument wait: our own function
// `ours` directly, a host's replacement through the call protocol.
Ref call_wait(PyObject *fn, PyObject *ours, PyObject *(*direct)(PyObject *), PyObject *arg) {
    if (fn == ours) return Ref(direct(arg));
    return call(fn, {arg});
}

TB_FASTCALL(reconnect_wait) {
    static const char *const params[] = {"attempts"};
    PyObject *a[1];
    if (bind_args("reconnect_wait", false, args, nargs, kwnames, params, 1, 0, a) < 0) return nullptr;
    return reconnect_wait_of(a[0] ? a[0] : g_zero);
}

TB_FASTCALL(restart_after_error_wait) {
    static const char *const params[] = {"attempts"};
    PyObject *a[1];
    if (bind_args("restart_after_error_wait", false, args, nargs, kwnames, params, 1, 0, a) < 0) return nullptr;
    return restart_wait_of(a[0] ? a[0] : g_zero);
}

TB_FASTCALL(needs_restart_after_error) {
    static const char *const params[] = {"last_error", "sign_in_refused", "held", "since_last", "attempts"};
    PyObject *a[5];
    if (bind_args("needs_restart_after_error", false, args, nargs, kwnames, params, 5, 3, a) < 0) return nullptr;
    PyObject *since_last = a[3] ? a[3] : Py_None, *attempts = a[4] ? a[4] : g_zero;
    int error = truth(a[0]);
    if (error < 0) return nullptr;
    if (!error) Py_RETURN_FALSE;
    int refused = truth(a[1]);
    if (refused < 0) return nullptr;
    if (refused) Py_RETURN_FALSE;
    int held = truth(a[2]);
    if (held < 0) return nullptr;
    if (held) Py_RETURN_FALSE;
    if (since_last != Py_None) {
        Ref fn = global(N.restart_after_error_wait);
        if (!fn) return nullptr;
        Ref behind = sub(attempts, g_one);
        if (!behind) return nullptr;
        Ref wait = call_wait(fn.get(), g_restart_wait, restart_wait_of, behind.get());
        if (!wait) return nullptr;
        int early = compare(since_last, wait.get(), Py_LT);
        if (early < 0) return nullptr;
        if (early) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

TB_FASTCALL(needs_reconnect) {
    static const char *const params[] = {"connected", "silence", "uptime", "since_last", "attempts"};
    PyObject *a[5];
    if (bind_args("needs_reconnect", false, args, nargs, kwnames, params, 5, 3, a) < 0) return nullptr;
    PyObject *silence = a[1], *uptime = a[2];
    PyObject *since_last = a[3] ? a[3] : Py_None, *attempts = a[4] ? a[4] : g_zero;
    if (since_last != Py_None) {
        Ref fn = global(N.reconnect_wait);
        if (!fn) return nullptr;
        Ref wait = call_wait(fn.get(), g_reconnect_wait, reconnect_wait_of, attempts);
        if (!wait) return nullptr;
        int early = compare(since_last, wait.get(), Py_LT);
        if (early < 0) return nullptr;
        if (early) Py_RETURN_FALSE;
    }
    Ref limit = global(silence == Py_None ? N.DEAF_AFTER_S : N.SILENT_AFTER_S);
    if (!limit) return nullptr;
    int due = compare(silence == Py_None ? uptime : silence, limit.get(), Py_GE);
    if (due < 0) return nullptr;
    return PyBool_FromLong(due);
}

TB_FASTCALL(rediscovery_wait) {
    static const char *const params[] = {"heard_ever", "attempts"};
    PyObject *a[2];
    if (bind_args("rediscovery_wait", false, args, nargs, kwnames, params, 2, 1, a) < 0) return nullptr;
    return rediscovery_wait_of(a[0], a[1] ? a[1] : g_zero);
}

TB_FASTCALL(needs_rediscovery) {
    static const char *const params[] = {"state", "silence", "uptime", "attempts", "since_last"};
    PyObject *a[5];
    if (bind_args("needs_rediscovery", false, args, nargs, kwnames, params, 5, 3, a) < 0) return nullptr;
    PyObject *state = a[0], *silence = a[1], *uptime = a[2];
    PyObject *attempts = a[3] ? a[3] : g_zero, *since_last = a[4] ? a[4] : Py_None;
    int recording = PyObject_RichCompareBool(state, N.recording, Py_EQ);
    if (recording < 0) return nullptr;
    if (recording) Py_RETURN_FALSE;
    bool heard = silence != Py_None;
    PyObject *heard_obj = heard ? Py_True : Py_False;
    Ref fn = global(N.rediscovery_wait);
    if (!fn) return nullptr;
    Ref wait = fn.get() == g_rediscovery_wait ? Ref(rediscovery_wait_of(heard_obj, attempts))
                                              : call(fn.get(), {heard_obj, attempts});
    if (!wait) return nullptr;
    PyObject *elapsed = since_last != Py_None ? since_last : heard ? silence : uptime;
    int due = compare(elapsed, wait.get(), Py_GE);
    if (due < 0) return nullptr;
    return PyBool_FromLong(due);
}

struct Fn {
    const char *name;
    Fast fn;
    const char *doc;  // text signature, then the description
};

const Fn kReconnectWait = {"reconnect_wait", reconnect_wait,
                           "reconnect_wait(attempts=0)\n--\n\n"
                           "Seconds to wait before the next reconnect after `attempts` of them."};
const Fn kRestartWait = {"restart_after_error_wait", restart_after_error_wait,
                         "restart_after_error_wait(attempts=0)\n--\n\n"
                         "Seconds to wait before the next restart after an error, after `attempts` of them."};
const Fn kNeedsRestart = {"needs_restart_after_error", needs_restart_after_error,
                          "needs_restart_after_error(last_error, sign_in_refused, held, since_last=None, "
                          "attempts=0)\n--\n\n"
                          "Whether a recording that stopped on an error should be restarted now."};
const Fn kNeedsReconnect = {"needs_reconnect", needs_reconnect,
                            "needs_reconnect(connected, silence, uptime, since_last=None, attempts=0)\n--\n\n"
                            "Whether the robot link should be reconnected now."};
const Fn kRediscoveryWait = {"rediscovery_wait", rediscovery_wait,
                             "rediscovery_wait(heard_ever, attempts=0)\n--\n\n"
                             "Seconds to wait before the next search for the robot at a new address."};
const Fn kNeedsRediscovery = {"needs_rediscovery", needs_rediscovery,
                              "needs_rediscovery(state, silence, uptime, attempts=0, since_last=None)\n--\n\n"
                              "Whether to look for the robot at a new network address now."};

// Makes the builtin function for `f` and sets it on the module; returns the
// function (borrowed from the module's namespace) or nullptr. The definition
// lives as long as the process.
PyObject *put_function(PyObject *m, PyObject *modname, const Fn &f) {
    auto *def = new PyMethodDef{f.name, (PyCFunction) (void (*)(void)) f.fn, METH_FASTCALL | METH_KEYWORDS,
                                f.doc};
    Ref fn(PyCFunction_NewEx(def, nullptr, modname));
    if (!fn || PyObject_SetAttrString(m, f.name, fn.get()) < 0) return nullptr;
    return fn.get();
}

int put_number(PyObject *m, const char *name, PyObject *value) {
    Ref v(value);
    if (!v) return -1;
    return PyObject_SetAttrString(m, name, v.get());
}

}  // namespace

int add_timing(PyObject *m) {
    if (!(g_zero = PyLong_FromLong(0)) || !(g_one = PyLong_FromLong(1)) || !(g_two = PyLong_FromLong(2)) ||
        !(g_five = PyLong_FromLong(5)))
        return -1;
    Ref modname(PyUnicode_FromString("tamberlo.service"));
    if (!modname) return -1;

    struct Const { const char *name; double value; };
    static const Const searching[] = {
        {"SEARCH_AFTER_S", 90.0}, {"REDISCOVER_AFTER_S", 600.0}, {"REDISCOVER_MAX_S", 1800.0},
        {"SUPERVISE_INTERVAL_S", 60.0}, {"DEAF_AFTER_S", 120.0}, {"SILENT_AFTER_S", 900.0},
        {"RECONNECT_EVERY_S", 300.0}, {"RECONNECT_MAX_S", 1800.0},
    };
    for (const Const &c : searching)
        if (put_number(m, c.name, PyFloat_FromDouble(c.value)) < 0) return -1;
    if (!(g_reconnect_wait = put_function(m, modname.get(), kReconnectWait))) return -1;
    Py_INCREF(g_reconnect_wait);

    if (put_number(m, "RESTART_AFTER_ERROR_S", PyFloat_FromDouble(60.0)) < 0 ||
        put_number(m, "RESTART_AFTER_ERROR_MAX_S", PyFloat_FromDouble(900.0)) < 0 ||
        put_number(m, "TELL_AFTER_RESTARTS", PyLong_FromLong(3)) < 0)
        return -1;
    if (!(g_restart_wait = put_function(m, modname.get(), kRestartWait))) return -1;
    Py_INCREF(g_restart_wait);
    if (!put_function(m, modname.get(), kNeedsRestart) || !put_function(m, modname.get(), kNeedsReconnect))
        return -1;
    if (!(g_rediscovery_wait = put_function(m, modname.get(), kRediscoveryWait))) return -1;
    Py_INCREF(g_rediscovery_wait);
    return put_function(m, modname.get(), kNeedsRediscovery) ? 0 : -1;
}

}  // namespace tb
