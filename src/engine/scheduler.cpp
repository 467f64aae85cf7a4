// PLACEHOLDER: replaced by the scheduler work.
#include "engine/scheduler.h"
namespace qv {
void QV_CALL RequestTimer(int32_t) {}
}
