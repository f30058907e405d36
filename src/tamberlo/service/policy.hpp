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

/// Whether a sample of age `age` seconds is still recent enough for `max_age`
/// (the limit itself still counts).
constexpr bool recent(double age, double max_age) { return !(age > max_age); }

/// Whether a reduced-schedule reading is due: the time since the last success
/// has reached the interval.
constexpr bool reading_due(double now, double last, double every) { return now - last >= every; }

enum class Health { stopped, recording, waiting, searching };

/// The health state, decided in order: stopped, recording, waiting, searching.
/// `silence` is only looked at when `has_silence`.
constexpr Health health_state(bool running, bool connected, bool has_silence, double silence,
                              double quiet_seconds, bool heard) {
    if (!running) return Health::stopped;
    if (connected && (!has_silence || silence < quiet_seconds)) return Health::recording;
    if (heard) return Health::waiting;
    return Health::searching;
}

/// Capped exponential backoff: min(base * 2**n, cap) for a count n >= 0.
/// Counts past the point where the product reaches the cap give the cap
/// without computing the power.
inline double backoff(double base, double cap, long long n) {
    if (n < 0) n = 0;
    if (n > 1023) return std::fmin(base * HUGE_VAL, cap);
    return std::fmin(base * std::ldexp(1.0, (int) n), cap);
}

}  // namespace tb::policy
