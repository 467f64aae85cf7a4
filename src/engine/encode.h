// Building the one packet of a scheduler tick.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;
struct Unit;

struct PacketUnderConstruction {
  uint8_t address = 0;
  uint8_t control = 0;  // 0: nothing to send
  uint8_t data[64] = {};
  int16_t length = 0;
  bool extendedLength = false;
  Unit* unit = nullptr;  // the unit the packet addresses
  bool completed = false;  // the encoder completed the request itself
};

constexpr int kMaxPacketData = 64;

void EncodeInitOrStatus(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeValueRead(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeValueWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeParamRead(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeParamWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeSetPoint(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeProgramWrite(Channel& channel, Dcb* dcb, Unit& unit, PacketUnderConstruction& packet);
void EncodeProgramPort(Channel& channel, PacketUnderConstruction& packet);
void EncodeClockBroadcast(Channel& channel, PacketUnderConstruction& packet);
void EncodeEventPoll(Channel& channel, Unit& unit, PacketUnderConstruction& packet);
// Dispatches a chosen request to its encoding.
void EncodeRequest(Channel& channel, Dcb* dcb, Unit* target, PacketUnderConstruction& packet);

// Weekday (1 Monday .. 7 Sunday), hour, minute, second of the local time.
void ClockData(uint8_t out[4]);

}  // namespace qv
