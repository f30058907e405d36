// The names that several files of the module share, each declared once here: the service's
// fields, its operations that others call through `self`, and the module globals, members of
// the collaborators and values that more than one file reads. A name that one file alone uses
// is declared in that file.
#pragma once

#include "py.hpp"

// The service's fields, in the order the constructor creates them.
#define TB_FIELDS(X)                                                                          \
    X(_storage) X(_make_transport) X(_serial) X(_snapshots_enabled) X(_idle_interval_s)       \
    X(_data_saver) X(_saver_last_reading) X(_saver_last_progress) X(_saver_thread) X(_lock)   \
    X(_recorder) X(_thread) X(_started_at) X(_last_error) X(_last_error_kind)                 \
    X(_last_session) X(_snapshots) X(_progress_reads) X(_active_signals) X(_active_thread)    \
    X(_snapshot_stop) X(_snapshot_thread) X(_follow_from) X(_follow_before) X(_follow_wake)   \
    X(_follow_thread) X(_progress_thread) X(_wifi_thread) X(_wifi_seen_at) X(_wifi_poller)    \
    X(_robot_host) X(_locate)

// Operations that others call through `self`.
#define TB_SELF_CALLS(X)                                                                      \
    X(running) X(_transport) X(_saver_on) X(_snapshot_once) X(_job_flags) X(_job_phase)       \
    X(_store_progress) X(stop)

// Module globals, members of the collaborators and values that several files use.
#define TB_SHARED(X)                                                                          \
    X(time) X(threading) X(log) X(keep_active) X(query) X(session_id) X(transport)            \
    X(stamp_wifi) X(wait) X(set) X(start) X(planning_status) X(planning_paused) X(working)    \
    X(recording) X(WORKING_REPORT_MAX_AGE_S) X(warning) X(debug) X(info)

namespace tb::id {

#define TB_DECLARE(n) extern const Text n;
TB_FIELDS(TB_DECLARE)
TB_SELF_CALLS(TB_DECLARE)
TB_SHARED(TB_DECLARE)
#undef TB_DECLARE

extern const Text dunder_name;  // "__name__"

}  // namespace tb::id
