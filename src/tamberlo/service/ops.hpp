// The operations of RecorderService and the module's functions, as
// vectorcall entry points, one file per area.
#pragma once

#include "py.hpp"

namespace tb {

#define TB_FASTCALL(fn) \
    PyObject *fn([[maybe_unused]] PyObject *self, [[maybe_unused]] PyObject *const *args, \
                 Py_ssize_t nargs, PyObject *kwnames)

// session.cpp
TB_FASTCALL(svc_init);
TB_FASTCALL(svc_running);
TB_FASTCALL(svc_sign_in_refused);
TB_FASTCALL(svc_start);
TB_FASTCALL(svc_stop);
TB_FASTCALL(svc_transport);
TB_FASTCALL(svc_saver_on);
TB_FASTCALL(svc_rediscover);
TB_FASTCALL(svc_close);

// loops.cpp
/// Makes the loops' fixed texts once (at module load); -1 on error.
int init_texts();
TB_FASTCALL(svc_snapshot_once);
TB_FASTCALL(svc_job_flags);
TB_FASTCALL(svc_follow_up);
TB_FASTCALL(svc_follow_loop);
TB_FASTCALL(svc_job_flags_moved);
TB_FASTCALL(svc_job_phase);
TB_FASTCALL(svc_progress_is_fresh);
TB_FASTCALL(svc_progress_once);
TB_FASTCALL(svc_store_progress);
TB_FASTCALL(svc_progress_loop);
TB_FASTCALL(svc_keep_active_once);
TB_FASTCALL(svc_keep_active_loop);
TB_FASTCALL(svc_wifi_once);
TB_FASTCALL(svc_wifi_loop);
TB_FASTCALL(svc_snapshot_loop);
TB_FASTCALL(svc_robot_awake);
TB_FASTCALL(svc_saver_tick);
TB_FASTCALL(svc_saver_loop);

// reports.cpp
TB_FASTCALL(svc_health);
TB_FASTCALL(svc_uptime);
TB_FASTCALL(svc_status);

// timing.cpp: the module-level timing functions, added to the module's
// namespace interleaved with their constants.
int add_timing(PyObject *module);

/// The default of `_progress_is_fresh`'s `within_s`, taken when the class is made.
extern PyObject *g_fresh_default;

/// Binds no arguments: a method called with any is refused as Python would.
inline int bind_none(const char *qualname, Py_ssize_t nargs, PyObject *kwnames) {
    return bind_args(qualname, true, nullptr, nargs, kwnames, nullptr, 0, 0, nullptr);
}

}  // namespace tb
