// The service's pure decisions: numbers in, decision out. No Python here;
// the operations convert host values with Python's own rules first and use
// these where the values allow it.
#pragma once

#include <cmath>

namespace tb::policy {

enum class Phase { none, working, parked };

/// The job phase of the newest sample with a planning status, from its
/// planning status and planning-paused values (a NULL paused counts as 0).
constexpr Phase job_phase(long long planning_status, long long planning_paused) {
    if (planning_status >= 1 && planning_status <= 3) return Phase::working;
    if (planning_paused == 2) return Phase::parked;
    return Phase::none;
}

/// Whether a heartbeat's working state says the robot is awake.
constexpr bool awake(long long hb_working_state) { return hb_working_state == 1; }

/// Whether a reduced-schedule reading is due: the time since the last success
/// has reached the interval.
constexpr bool reading_due(double now, double last, double every) { return now - last >= every; }

/// Whether a reduced-schedule reading is still held back: the time since the
/// last success is below the interval. Not the negation of `reading_due`: a
/// NaN time is neither due nor held back.
constexpr bool reading_held_back(double now, double last, double every) { return now - last < every; }

enum class Health { stopped, recording, waiting, searching };

/// The health state, decided in order: stopped, recording, waiting, searching.
/// `recent` says whether the link's silence is short enough to count as
/// recording; it is only looked at for a running, connected link.
constexpr Health health_state(bool running, bool connected, bool recent, bool heard) {
    if (!running) return Health::stopped;
    if (connected && recent) return Health::recording;
    if (heard) return Health::waiting;
    return Health::searching;
}

/// The smaller of `wait` and `cap` as Python's min(wait, cap) picks it: the
/// cap only when it is strictly smaller (a NaN wait stays NaN).
constexpr double capped(double wait, double cap) { return cap < wait ? cap : wait; }

/// Doublings past which base * 2**n no longer changes: every non-zero finite
/// base has overflowed to an infinity by then, and zero stays zero.
constexpr long long kSaturatedDoublings = 2200;

/// base * 2**n for a count n, a negative count counting as 0. The product is
/// exact (scaling by a power of two), as Python's float arithmetic gives it;
/// a count however large costs nothing and gives the value the product tends
/// to (an infinity, or zero for a zero base).
inline double doubled(double base, long long n) {
    if (n < 0) n = 0;
    if (n > kSaturatedDoublings) n = kSaturatedDoublings;
    return std::ldexp(base, (int) n);
}

/// Capped exponential backoff: min(base * 2**n, cap); the cap holds for
/// every count, however large.
inline double backoff(double base, double cap, long long n) { return capped(doubled(base, n), cap); }

/// base * 2**exponent for an exponent already brought into [0, 5].
inline double rediscovery_product(double base, double exponent) { return base * std::pow(2.0, exponent); }

/// The exponent of the rediscovery wait: the count brought into [0, 5] as
/// min(max(count, 0), 5) does (a NaN count stays NaN).
constexpr double rediscovery_exponent(double count) {
    double e = 0.0 > count ? 0.0 : count;
    return 5.0 < e ? 5.0 : e;
}

/// Seconds before the next search for the robot: min(base * 2**exponent, cap)
/// for an exponent already brought into [0, 5].
inline double rediscovery_wait(double base, double cap, double exponent) {
    return capped(rediscovery_product(base, exponent), cap);
}

}  // namespace tb::policy
