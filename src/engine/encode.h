// Building the one packet of a scheduler tick.
//
// An encoding ends in one of three ways: a packet is prepared (control byte not 0, CurrentTransaction
// set), the request is completed at once (completed set), or nothing is prepared and the packet
// carries the refusal code.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;
struct Unit;

constexpr int kMaxPacketData = 64;

struct PacketUnderConstruction {
  uint8_t address = 0;
  uint8_t control = 0;  // 0: nothing to send
  uint8_t data[kMaxPacketData] = {};
  int16_t length = 0;
  bool extendedLength = false;
  Unit* unit = nullptr;    // the unit the packet addresses
  bool completed = false;  // the encoder completed the request itself
  int32_t refusal = 0;     // nothing prepared: the code the request is completed with (0: done)
};

// Empties the packet: nothing to send, no unit, not completed, not refused.
void ClearPacket(PacketUnderConstruction& packet);

// Each encoder starts from an empty packet. unit is the unit the packet addresses.
void EncodeInitOrStatus(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeValueRead(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeValueWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeParamRead(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeParamWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeSetPoint(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeProgramWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
// The packet of ProgramWriteText; no request is attached. Leaves ProgramWritePending as it is.
void EncodeProgramPort(Channel& channel, PacketUnderConstruction& packet);
void EncodeClockBroadcast(Channel& channel, PacketUnderConstruction& packet);
void EncodeEventPoll(Channel& channel, Unit& unit, PacketUnderConstruction& packet);

// The one entry the scheduler calls for its chosen request (commands 3 and 17 init and status, 4 reads,
// 5 writes). target is the unit the walk found for UT_ISD/UT_RSD, UT_SETP and UT_PROGRAM requests
// (null for the others, which address the request's own unit).
void EncodeRequest(Channel& channel, Dcb* dcb, Unit* target, PacketUnderConstruction& packet);

// Weekday (1 Monday .. 7 Sunday), hour, minute, second of the local time.
void ClockData(uint8_t out[4]);

}  // namespace qv
