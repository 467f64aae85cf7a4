// The reply path and the driver's constant information block.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

const DriverInfo& Info();
DriverInfo* InfoAddress();

// Hands the Dcb back to the host; returns what its completion returned (0 without one).
int32_t Reply(Dcb* dcb);
// Reply with Enter/Exit log lines and a completion trace; channel may be null.
void ExReply(Channel* channel, Dcb* dcb, int32_t code, const char* name);

}  // namespace qv
