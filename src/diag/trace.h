// Packet and request traces handed to the host's trace sink.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

enum DcbTraceKind { TRACE_DO_REPLY = 0, TRACE_APPEND_DCB = 1 };

void TracePacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length);
void TracePacketError(Channel& channel, int kind, const uint8_t* bytes, int16_t length);
void TraceReadPacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length);
void TraceWritePacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length);
void TraceDcb(int kind, Channel& channel, const Dcb* dcb, uint32_t code, const char* description);

// True when the extended Dcb traces are on for the channel (ShowTraceExtended and TraceMode 0).
bool DcbTracesOn(const Channel& channel);
// True when packet traces may show this unit address (DebugOnlyThisDevice 0 or equal).
bool TraceShowsAddress(const Channel& channel, uint8_t address);

const char* UnitTypeName(int32_t utype, char* fallback, int size);
const char* CommandName(int8_t cmd, char* fallback, int size);
const char* ErrorName(uint32_t code, char* fallback, int size);

}  // namespace qv
