// Handling of the answers to the one exchange a channel has outstanding.
#pragma once
#include <cstdint>

namespace qv {

struct Channel;

// Takes a received packet (address at 0, control at 1, type at 2, data byte k at 3 + k, n data
// bytes, then its check byte and trailing zero) as the answer to the outstanding exchange, or refuses
// it. The packet must lie in the channel's RxBuffer. 1 when it was accepted.
int ReceiveResponse(Channel& channel, const uint8_t* packet, int16_t n);

// The port's receive handler: frames what the port holds and takes each good packet as an answer.
// When an answer ends the exchange, the time-out stops and the next tick is armed.
void Cpu(Channel& channel);

}  // namespace qv
