// A unit's value cache: storing answered words, their freshness and ageing, the system messages
// raised, and the channel's housekeeping timer (cache ageing and the clock broadcast decision).
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;
struct Unit;

// Stores count words from firstWord (two bytes each, as on the line). Words past the table are
// not stored; returns false when the block does not fit.
bool StoreUnitWords(Channel& channel, Unit& unit, int firstWord, int count, const uint8_t* bytes, bool eventReport);
void ClearUnitCache(Channel& channel, Unit& unit);
// The scheduler's freshness test of one word: valid, and event-driven or not older than
// CacheLiveTime. False for word numbers outside the table.
bool WordIsFresh(const Channel& channel, const Unit& unit, int word);
// Sets the message code's state to raised (codes above 31 share code 31).
void RaiseSysMsg(Channel& channel, Unit& unit, unsigned code);

void QV_CALL CacheCleanTimer(int32_t channel);

}  // namespace qv
