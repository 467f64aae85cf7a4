// PLACEHOLDER: replaced by the time-out work.
#include "link/timeout.h"
namespace qv {
void QV_CALL TimeOut(int32_t) {}
void QV_CALL SysMsgCleanTimer(int32_t) {}
}
