// The unit record: what the driver knows of one field controller, with its 250-word value cache.
#pragma once
#include <cstdint>

#include "host/codes.h"
#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// Word flag bits.
constexpr uint8_t WORD_VALID = 0x01;
constexpr uint8_t WORD_EVENT = 0x02;
constexpr uint8_t WORD_READ_FOR_WRITE = 0x04;

// Unit modes besides the two mode bits the unit reports.
constexpr uint8_t MODE_DISABLED = 4;
constexpr uint8_t MODE_ENABLED_AGAIN = 8;

struct Unit {
  int16_t InUse;
  int16_t MissedPolls;
  uint8_t UnitAddress;
  uint8_t OnLine;
  uint8_t Mode;
  int16_t InitStage;
  int16_t ClockHandled;
  int16_t EventNormalisePending;
  uint8_t PollToggle;
  uint8_t CommandToggle;
  uint8_t SysMsgQueue[kSysMsgQueueEntries][4];
  int16_t SysMsgCount;
  uint8_t WordFlags[kUnitWords];
  uint32_t WordTime[kUnitWords];
  uint8_t Words[kUnitWords][2];
  int16_t SysMsgHold[kSysMsgCodes];
  int16_t SysMsgState[kSysMsgCodes];
};

// The unit at index of the channel's table, or null when the index names no record.
Unit* UnitAt(Channel& channel, int index);
// First record in use with that address, or null.
Unit* FindUnitByAddress(Channel& channel, uint8_t address);

}  // namespace qv
