// The module's timing functions: when a supervising loop should reconnect, restart after an
// error or look for the robot at a new address, and how long to back off. They keep no state
// and read their constants from the module's namespace at each call.
#include <climits>

#include "names.hpp"
#include "operations.hpp"
#include "policy.hpp"

namespace tb {

namespace {

const Constant kSearchAfter{"SEARCH_AFTER_S", 90.0};
const Constant kRediscoverAfter{"REDISCOVER_AFTER_S", 600.0};
const Constant kRediscoverMax{"REDISCOVER_MAX_S", 1800.0};
const Constant kSuperviseInterval{"SUPERVISE_INTERVAL_S", 60.0};  // for the host's supervising loop
const Constant kDeafAfter{"DEAF_AFTER_S", 120.0};
const Constant kSilentAfter{"SILENT_AFTER_S", 900.0};
const Constant kReconnectEvery{"RECONNECT_EVERY_S", 300.0};
const Constant kReconnectMax{"RECONNECT_MAX_S", 1800.0};
const Constant kRestartAfter{"RESTART_AFTER_ERROR_S", 60.0};
const Constant kRestartMax{"RESTART_AFTER_ERROR_MAX_S", 900.0};
const Constant kTellAfterRestarts{"TELL_AFTER_RESTARTS", Count{3}};  // for the host

const Op kReconnectWait{"reconnect_wait"};
const Op kRestartWait{"restart_after_error_wait"};
const Op kNeedsRestart{"needs_restart_after_error"};
const Op kNeedsReconnect{"needs_reconnect"};
const Op kRediscoveryWait{"rediscovery_wait"};
const Op kNeedsRediscovery{"needs_rediscovery"};

// A small int (the interpreter keeps these; no allocation).
inline Ref small(long v) { return Ref(PyLong_FromLong(v)); }

// Returns min(product, cap) as Python's min picks it: cap only when cap < product.
Ref capped(Ref product, PyObject *cap) {
    int smaller = PyObject_RichCompareBool(cap, product.get(), Py_LT);
    if (smaller < 0) return Ref();
    return smaller ? Ref::borrow(cap) : std::move(product);
}

// Returns base * 2**k with the object protocol.
Ref doubled(PyObject *base, PyObject *k) {
    Ref two = small(2);
    Ref power(two ? PyNumber_Power(two.get(), k, Py_None) : nullptr);
    return power ? Ref(PyNumber_Multiply(base, power.get())) : Ref();
}

// Counts up to which the formula is computed as written: 2**1023 is the largest power of two
// a float holds.
constexpr long long kPlainCounts = 1023;
// The largest count whose power is ever built (2**(2**20) takes 128 KiB).
constexpr long long kLargestCount = 1LL << 20;

// min(base * 2**n, cap) for host constants of any type, computed as Python would. A count past
// kPlainCounts is approached by doubling the exponent, stopping as soon as the cap decides, so
// that a huge count costs no huge power; a product that stops changing (a zero base) is the
// answer as it stands. A product that still changes without reaching the cap by kLargestCount
// is refused with OverflowError instead of building an unbounded number.
Ref host_backoff(PyObject *base, PyObject *cap, PyObject *count, long long n) {
    Ref previous;
    for (long long k = kPlainCounts + 1; n > kPlainCounts && k < n && k <= kLargestCount; k *= 2) {
        Ref exponent(PyLong_FromLongLong(k));
        if (!exponent) return Ref();
        Ref product = doubled(base, exponent.get());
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
    Ref product = doubled(base, count);
    return product ? capped(std::move(product), cap) : Ref();
}

// The backoff both waits share: min(base * 2**n, cap) with n = max(int(attempts), 0), base and
// cap read from the module now.
PyObject *backoff_wait(PyObject *attempts, const Constant &base_name, const Constant &cap_name) {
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
        const double b = PyFloat_AS_DOUBLE(base.get());
        if (PyFloat_CheckExact(cap.get()))
            return PyFloat_FromDouble(policy::backoff(b, PyFloat_AS_DOUBLE(cap.get()), n));
        Ref product = number(policy::doubled(b, n));
        return product ? capped(std::move(product), cap.get()).release() : nullptr;
    }
    if (n == 0 && !(count = small(0))) return nullptr;
    return host_backoff(base.get(), cap.get(), count.get(), n).release();
}

PyObject *reconnect_wait_of(PyObject *attempts) { return backoff_wait(attempts, kReconnectEvery, kReconnectMax); }

PyObject *restart_wait_of(PyObject *attempts) { return backoff_wait(attempts, kRestartAfter, kRestartMax); }

PyObject *rediscovery_wait_of(PyObject *heard_ever, PyObject *attempts) {
    int heard = truth(heard_ever);
    if (heard < 0) return nullptr;
    Ref base = global(heard ? kRediscoverAfter : kSearchAfter);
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
        const double b = PyFloat_AS_DOUBLE(base.get()), exponent = policy::rediscovery_exponent(count);
        Ref cap = global(kRediscoverMax);
        if (!cap) return nullptr;
        if (PyFloat_CheckExact(cap.get()))
            return PyFloat_FromDouble(policy::rediscovery_wait(b, PyFloat_AS_DOUBLE(cap.get()), exponent));
        Ref boxed = number(policy::rediscovery_product(b, exponent));
        return boxed ? capped(std::move(boxed), cap.get()).release() : nullptr;
    }
    // exponent = min(max(attempts, 0), 5)
    Ref zero = small(0), five = small(5);
    if (!zero || !five) return nullptr;
    PyObject *exponent = attempts;
    int below = PyObject_RichCompareBool(zero.get(), exponent, Py_GT);
    if (below < 0) return nullptr;
    if (below) exponent = zero.get();
    int above = PyObject_RichCompareBool(five.get(), exponent, Py_LT);
    if (above < 0) return nullptr;
    if (above) exponent = five.get();
    Ref product = doubled(base.get(), exponent);
    if (!product) return nullptr;
    Ref cap = global(kRediscoverMax);
    return cap ? capped(std::move(product), cap.get()).release() : nullptr;
}

// The module's current wait function `name` called with `args`: our own directly, a host's
// replacement through the call protocol.
Ref wait_of(const Op &name, std::initializer_list<PyObject *> args) {
    Ref fn = global(name);
    if (!fn) return Ref();
    if (const Operation *op = name.row(); op && fn.get() == descriptor_of(*op))
        return Ref(call_directly(*op, nullptr, args.begin(), (Py_ssize_t) args.size(), nullptr));
    return invoke(fn.get(), Args(args));
}

// `since_last < wait(attempts - 1)` (shift -1) or `since_last < wait(attempts)` (shift 0), where
// `wait` is the module global `name`, one of the two backoff waits, reading the constants
// `base_name` and `cap_name`: 1, 0 or -1. While that global is this module's own function, the
// constants are floats and the count and `since_last` are an exact int and an exact float, the
// wait is worked out in C without building its objects; the answer is the same.
int earlier_than_backoff(PyObject *since_last, PyObject *attempts, int shift, const Op &name, const Constant &base_name,
                         const Constant &cap_name) {
    Ref fn = global(name);
    if (!fn) return -1;
    const Operation *own = name.row();
    if (own && fn.get() == descriptor_of(*own) && PyFloat_CheckExact(since_last) && PyLong_CheckExact(attempts)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(attempts, &overflow);
        if (n == -1 && PyErr_Occurred()) return -1;
        if (!overflow && n > LLONG_MIN + 1 && n < LLONG_MAX - 1) {
            Ref base = global(base_name);
            if (!base) return -1;
            Ref cap = global(cap_name);
            if (!cap) return -1;
            if (PyFloat_CheckExact(base.get()) && PyFloat_CheckExact(cap.get()))
                return PyFloat_AS_DOUBLE(since_last) <
                       policy::backoff(PyFloat_AS_DOUBLE(base.get()), PyFloat_AS_DOUBLE(cap.get()), n + shift);
        }
    }
    // `attempts - 1` for the wait one step behind, as the expression reads in Python.
    Ref count;
    if (shift) {
        Ref step(PyLong_FromLongLong(-shift));
        count = step ? sub(attempts, step.get()) : Ref();
    } else {
        count = Ref::borrow(attempts);
    }
    if (!count) return -1;
    PyObject *const argument[] = {count.get()};
    Ref wait = own && fn.get() == descriptor_of(*own) ? Ref(call_directly(*own, nullptr, argument, 1, nullptr))
                                                      : invoke(fn.get(), {count.get()});
    return wait ? order(since_last, Py_LT, wait.get()) : -1;
}

PyObject *reconnect_wait(const Call &, Params<"attempts=0"> params) { return reconnect_wait_of(params["attempts"]); }

PyObject *restart_after_error_wait(const Call &, Params<"attempts=0"> params) {
    return restart_wait_of(params["attempts"]);
}

PyObject *needs_restart_after_error(const Call &,
                                    Params<"last_error, sign_in_refused, held, since_last=None, attempts=0"> params) {
    PyObject *last_error = params["last_error"], *sign_in_refused = params["sign_in_refused"],
             *held_back = params["held"], *since_last = params["since_last"], *attempts = params["attempts"];
    int error = truth(last_error);
    if (error <= 0) return error < 0 ? nullptr : Py_NewRef(Py_False);
    int refused = truth(sign_in_refused);
    if (refused != 0) return refused < 0 ? nullptr : Py_NewRef(Py_False);
    int held = truth(held_back);
    if (held != 0) return held < 0 ? nullptr : Py_NewRef(Py_False);
    if (since_last != Py_None) {
        // The wait is taken one step behind the count.
        int early = earlier_than_backoff(since_last, attempts, -1, kRestartWait, kRestartAfter, kRestartMax);
        if (early != 0) return early < 0 ? nullptr : Py_NewRef(Py_False);
    }
    Py_RETURN_TRUE;
}

PyObject *needs_reconnect(const Call &, Params<"connected, silence, uptime, since_last=None, attempts=0"> params) {
    // `connected` is accepted and not consulted.
    PyObject *silence = params["silence"], *uptime = params["uptime"], *since_last = params["since_last"],
             *attempts = params["attempts"];
    if (since_last != Py_None) {
        int early = earlier_than_backoff(since_last, attempts, 0, kReconnectWait, kReconnectEvery, kReconnectMax);
        if (early != 0) return early < 0 ? nullptr : Py_NewRef(Py_False);
    }
    const bool heard = silence != Py_None;
    Ref limit = global(heard ? kSilentAfter : kDeafAfter);
    if (!limit) return nullptr;
    int due = order(heard ? silence : uptime, Py_GE, limit.get());
    return due < 0 ? nullptr : PyBool_FromLong(due);
}

PyObject *rediscovery_wait(const Call &, Params<"heard_ever, attempts=0"> params) {
    return rediscovery_wait_of(params["heard_ever"], params["attempts"]);
}

PyObject *needs_rediscovery(const Call &, Params<"state, silence, uptime, attempts=0, since_last=None"> params) {
    PyObject *state = params["state"], *silence = params["silence"], *uptime = params["uptime"],
             *attempts = params["attempts"], *since_last = params["since_last"];
    int recording = PyObject_RichCompareBool(state, id::recording, Py_EQ);
    if (recording < 0) return nullptr;
    if (recording) Py_RETURN_FALSE;
    const bool heard = silence != Py_None;
    Ref wait = wait_of(kRediscoveryWait, {heard ? Py_True : Py_False, attempts});
    if (!wait) return nullptr;
    PyObject *elapsed = since_last != Py_None ? since_last : heard ? silence : uptime;
    int due = order(elapsed, Py_GE, wait.get());
    return due < 0 ? nullptr : PyBool_FromLong(due);
}

// In the order of the module's namespace: each function after the constants it reads.
const Row kRows[] = {
    kSearchAfter,
    kRediscoverAfter,
    kRediscoverMax,
    kSuperviseInterval,
    kDeafAfter,
    kSilentAfter,
    kReconnectEvery,
    kReconnectMax,
    function<reconnect_wait>(kReconnectWait, "Seconds to wait before the next reconnect after `attempts` of them."),
    kRestartAfter,
    kRestartMax,
    kTellAfterRestarts,
    function<restart_after_error_wait>(
        kRestartWait, "Seconds to wait before the next restart after an error, after `attempts` of them."),
    function<needs_restart_after_error>(kNeedsRestart,
                                        "Whether a recording that stopped on an error should be restarted now."),
    function<needs_reconnect>(kNeedsReconnect, "Whether the robot link should be reconnected now."),
    function<rediscovery_wait>(kRediscoveryWait,
                               "Seconds to wait before the next search for the robot at a new address."),
    function<needs_rediscovery>(kNeedsRediscovery, "Whether to look for the robot at a new network address now."),
};

}  // namespace

const Area timing_area{kRows};

}  // namespace tb
