// The ZMRP envelope, sending and the receive framing.
#pragma once
#include <cstdint>

namespace qv {

struct Channel;

int16_t DataLengthForType(uint8_t type);
// Appends 0x55 fill to data (which must have room up to 34 bytes + 1) and updates length.
uint8_t TypeForDataLength(bool extendedLength, uint8_t* data, int16_t& length);
bool SendPacket(Channel& channel, uint8_t address, uint8_t control, const uint8_t* data, int16_t length,
                bool extendedLength);
void Cpu(Channel& channel);

}  // namespace qv
