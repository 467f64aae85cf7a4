// PLACEHOLDER: replaced by the unit cache work.
#include "link/unit.h"
namespace qv {
bool StoreUnitWords(Channel&, Unit&, int, int, const uint8_t*, bool) { return false; }
void ClearUnitCache(Channel&, Unit&) {}
void RaiseSysMsg(Channel&, Unit&, unsigned) {}
void QV_CALL CacheCleanTimer(int32_t) {}
}
