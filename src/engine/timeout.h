#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;
struct Unit;

void QV_CALL TimeOut(int32_t channel);
void QV_CALL SysMsgCleanTimer(int32_t channel);

// A packet the port did not take counts as an exchange that went unanswered, given up at once: an
// event poll is a missed poll, and the unit a request addressed goes off line (the system unit
// excepted). CurrentTransaction is the one of the packet; the caller completes the request itself.
void CountUnsentExchange(Channel& channel, const Dcb* dcb, Unit* addressed);

}  // namespace qv
