// Packet and request traces handed to the host's trace sink.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

enum DcbTraceKind { TRACE_DO_REPLY = 0, TRACE_APPEND_DCB = 1 };

// Packets of this length or longer are handed over in hex mode without any text.
constexpr int kHexTraceMaxPacket = 249;
// Room of the hex text of one packet trace: three characters a byte and the terminator.
constexpr int kHexTraceTextSize = 3 * kHexTraceMaxPacket + 1;
// The Dcb trace pads its items with blanks to this column before the description.
constexpr int kDcbTraceColumn = 80;
// The Dcb trace shows at most this many bytes of the Dcb's buffer.
constexpr int kDcbTraceBufBytes = 8;

// direction 0: a request sent; non-zero: an answer received. Routes by TraceMode, LastError and
// LastCommand to the read, write or error trace.
void TracePacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length);
// kind non-zero: bytes thrown away as invalid; 0: a packet the port did not take whole.
void TracePacketError(Channel& channel, int kind, const uint8_t* bytes, int16_t length);
// Called by TracePacket only, which has checked the sink and the trace mode.
void TraceReadPacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length);
void TraceWritePacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length);
// kind TRACE_APPEND_DCB or TRACE_DO_REPLY; dcb may be null (then only the description is shown).
void TraceDcb(int kind, Channel& channel, const Dcb* dcb, uint32_t code, const char* description);

// True when the extended Dcb traces are on for the channel (ShowTraceExtended and TraceMode 0).
bool DcbTracesOn(const Channel& channel);
// True when packet traces may show this unit address (DebugOnlyThisDevice 0 or equal).
bool TraceShowsAddress(const Channel& channel, uint8_t address);

// Names used in the Dcb trace. A value without a name is written into fallback ("0x%x" for unit
// types and error codes, "%u" for commands) and fallback is returned.
const char* UnitTypeName(int32_t utype, char* fallback, int size);
const char* CommandName(int8_t cmd, char* fallback, int size);
const char* ErrorName(uint32_t code, char* fallback, int size);

}  // namespace qv
