// PLACEHOLDER: replaced by the framing work.
#include "link/packet.h"
namespace qv {
int16_t DataLengthForType(uint8_t) { return 0; }
uint8_t TypeForDataLength(bool, uint8_t*, int16_t&) { return 7; }
bool SendPacket(Channel&, uint8_t, uint8_t, const uint8_t*, int16_t, bool) { return false; }
void Cpu(Channel&) {}
}
