#pragma once
#include <cstdint>

namespace qv {

struct Channel;

// 1 when the packet in RxBuffer (address at 0) is the answer to the outstanding exchange.
int ReceiveResponse(Channel& channel, int16_t n);

}  // namespace qv
