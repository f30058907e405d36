// The names that several files of the module share, each declared once here: the service's
// fields with their first values, the class's operations in the order of its namespace, and
// the module globals, members of the collaborators and values that more than one file reads. A
// name that one file alone uses is declared in that file; a module constant is defined in the
// area whose table places it.
#pragma once

#include "operations.hpp"

// The service's fields, in the order the constructor creates them, each with its first value:
// `argument<"p">`, the constructor's argument p; `none`; a number (a float for 0.0, an int
// for 0); or `made(global)` / `made(global, attribute)`, a new object of a module global or of
// its attribute (`threading.Lock()`), made at its turn through the global as it stands then.
// clang-format off
#define TB_FIELDS(X)                                                                          \
    X(_storage, argument<"storage">)                                                          \
    X(_make_transport, argument<"transport_factory">)                                         \
    X(_serial, argument<"serial">)                                                            \
    X(_snapshots_enabled, argument<"snapshots">)                                              \
    X(_idle_interval_s, argument<"idle_interval_s">)                                          \
    X(_data_saver, argument<"data_saver">)                                                    \
    X(_saver_last_reading, 0.0)                                                               \
    X(_saver_last_progress, 0.0)                                                              \
    X(_saver_thread, none)                                                                    \
    X(_lock, made(id::threading, id::Lock))                                                   \
    X(_recorder, none)                                                                        \
    X(_thread, none)                                                                          \
    X(_started_at, none)                                                                      \
    X(_last_error, none)                                                                      \
    X(_last_error_kind, none)                                                                 \
    X(_last_session, none)                                                                    \
    X(_snapshots, 0)                                                                          \
    X(_progress_reads, 0)                                                                     \
    X(_active_signals, 0)                                                                     \
    X(_active_thread, none)                                                                   \
    X(_snapshot_stop, made(id::threading, id::Event))                                         \
    X(_snapshot_thread, none)                                                                 \
    X(_follow_from, 0.0)                                                                      \
    X(_follow_before, none)                                                                   \
    X(_follow_wake, made(id::threading, id::Event))                                           \
    X(_follow_thread, none)                                                                   \
    X(_progress_thread, none)                                                                 \
    X(_wifi_thread, none)                                                                     \
    X(_wifi_seen_at, 0.0)                                                                     \
    X(_wifi_poller, made(id::WifiPoller))                                                     \
    X(_robot_host, argument<"robot_host">)                                                    \
    X(_locate, argument<"locate">)
// clang-format on

// The operations of RecorderService, in the order of the class's namespace (`running` is the
// property). This list is the class layout; each name is claimed by one row of an area's table.
// clang-format off
#define TB_CLASS(X)                                                                           \
    X(running) X(sign_in_refused) X(start) X(stop) X(_transport) X(_snapshot_once) X(_job_flags) \
    X(follow_up) X(_follow_loop) X(_job_flags_moved) X(_job_phase) X(_progress_is_fresh)      \
    X(progress_once) X(_store_progress) X(_progress_loop) X(keep_active_once)                 \
    X(_keep_active_loop) X(wifi_once) X(_wifi_loop) X(_snapshot_loop) X(_saver_on)            \
    X(_robot_awake) X(_saver_tick) X(_saver_loop) X(health) X(uptime) X(rediscover) X(status) \
    X(close)
// clang-format on

// Module globals, members of the collaborators and values that several files use.
// clang-format off
#define TB_SHARED(X)                                                                          \
    X(RecorderService) X(time) X(threading) X(log) X(keep_active) X(Recorder) X(WifiPoller)    \
    X(Lock) X(Event) X(query) X(session_id) X(transport) X(stamp_wifi) X(wait) X(set)         \
    X(start) X(planning_status) X(planning_paused) X(working) X(recording) X(warning)         \
    X(debug) X(info)
// clang-format on

namespace tb::id {

#define TB_DECLARE_FIELD(n, first) extern const Text n;
TB_FIELDS(TB_DECLARE_FIELD)
#undef TB_DECLARE_FIELD

#define TB_DECLARE(n) extern const Text n;
TB_SHARED(TB_DECLARE)
#undef TB_DECLARE

extern const Text dunder_name;  // "__name__"

/// WORKING_REPORT_MAX_AGE_S, read by the progress and keep-active areas; progress.cpp defines
/// it and places it in its table.
extern const Constant working_report_max_age;

}  // namespace tb::id

namespace tb::op {

#define TB_DECLARE_OP(n) extern const Op n;
TB_CLASS(TB_DECLARE_OP)
#undef TB_DECLARE_OP

}  // namespace tb::op

namespace tb {

/// The kinds of first value that TB_FIELDS gives a field.
namespace first {

template <Signature P>
struct Argument {};

/// The constructor's argument `P`.
template <Signature P>
inline constexpr Argument<P> argument{};

struct None {};

/// None.
inline constexpr None none{};

struct New {
    const Text *global;
    const Text *attribute;
};

/// `global()`.
constexpr New made(const Text &global) { return {&global, nullptr}; }

/// `global.attribute()`.
constexpr New made(const Text &global, const Text &attribute) { return {&global, &attribute}; }

}  // namespace first

}  // namespace tb
