// Temporary: operations still being written.
#include "ops.hpp"
namespace tb {
// Gives each operation listed below a body that raises NotImplementedError, with the entry point's
// own name such as svc_follow_up as the message. The class can thus be built and its signatures
// read, while calls fail.
#define TB_PENDING(fn) TB_FASTCALL(fn) { (void) nargs; (void) kwnames; PyErr_SetString(PyExc_NotImplementedError, #fn); return nullptr; }
TB_PENDING(svc_snapshot_once) TB_PENDING(svc_job_flags) TB_PENDING(svc_follow_up) TB_PENDING(svc_follow_loop)
TB_PENDING(svc_job_flags_moved) TB_PENDING(svc_job_phase) TB_PENDING(svc_progress_is_fresh) TB_PENDING(svc_progress_once)
TB_PENDING(svc_store_progress) TB_PENDING(svc_progress_loop) TB_PENDING(svc_keep_active_once) TB_PENDING(svc_keep_active_loop)
TB_PENDING(svc_wifi_once) TB_PENDING(svc_wifi_loop) TB_PENDING(svc_snapshot_loop) TB_PENDING(svc_robot_awake)
TB_PENDING(svc_saver_tick) TB_PENDING(svc_saver_loop)
}
