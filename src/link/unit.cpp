// PLACEHOLDER: replaced by the unit cache work.
#include "link/unit.h"
namespace qv {
bool StoreUnitWords(Channel&, Unit&, int, int, const uint8_t*, bool) { return false; }
void ClearUnitCache(Channel&, Unit&) {}
bool WordIsFresh(const Channel&, const Unit&, int) { return false; }
void RaiseSysMsg(Channel&, Unit&, unsigned) {}
void QV_CALL CacheCleanTimer(int32_t) {}
}
