// Temporary: the reports and the timing functions are being written.
#include "ops.hpp"
namespace tb {
#define TB_PENDING(fn) TB_FASTCALL(fn) { (void) nargs; (void) kwnames; PyErr_SetString(PyExc_NotImplementedError, #fn); return nullptr; }
TB_PENDING(svc_health) TB_PENDING(svc_uptime) TB_PENDING(svc_status)
int add_timing(PyObject *) { return 0; }
}
