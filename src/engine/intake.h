// The door through which host requests enter a channel's queue.
#pragma once
#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

void AppendDcb(Channel& channel, Dcb* dcb);
// "Cache hits" + 1 and the hit rate recomputed.
void CountCacheHit(Channel& channel);

}  // namespace qv
