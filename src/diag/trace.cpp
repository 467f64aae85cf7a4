// PLACEHOLDER: replaced by the trace work.
#include "diag/trace.h"
#include "channel/channel.h"
namespace qv {
void TracePacket(Channel&, int, const uint8_t*, int16_t) {}
void TracePacketError(Channel&, int, const uint8_t*, int16_t) {}
void TraceReadPacket(Channel&, int, const uint8_t*, int16_t) {}
void TraceWritePacket(Channel&, int, const uint8_t*, int16_t) {}
void TraceDcb(int, Channel&, const Dcb*, uint32_t, const char*) {}
bool DcbTracesOn(const Channel& c) { return c.ShowTraceExtended != 0 && c.TraceMode == 0; }
bool TraceShowsAddress(const Channel& c, uint8_t a) { return c.DebugOnlyThisDevice == 0 || c.DebugOnlyThisDevice == a; }
}
