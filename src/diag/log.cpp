// PLACEHOLDER: replaced by the trace log work.
#include "diag/log.h"
namespace qv {
void LogTrace(const Channel*, const char*, ...) {}
}
