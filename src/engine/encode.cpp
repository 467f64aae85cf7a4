// PLACEHOLDER: replaced by the encoding work.
#include "engine/encode.h"
namespace qv {
void EncodeRequest(Channel&, Dcb*, Unit*, PacketUnderConstruction&) {}
void ClockData(uint8_t out[4]) { out[0] = out[1] = out[2] = out[3] = 0; }
}
