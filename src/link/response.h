// Handling of the answers to the one exchange a channel has outstanding.
#pragma once
#include <cstdint>

namespace qv {

struct Channel;

// Takes the packet in RxBuffer (address at 0, control at 1, type at 2, data byte k at 3 + k, n
// data bytes) as the answer to the outstanding exchange, or refuses it. 1 when it was accepted.
int ReceiveResponse(Channel& channel, int16_t n);

}  // namespace qv
