// Shared set-up of the engine tests: an open channel with zeroed unit records, bound units and
// request Dcbs.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"

namespace enginetest {

using qvtest::FakeHost;

// Opens a channel on COM1. The fake host hands out unit memory uninitialised; a host gives it zeroed.
inline qv::Channel& OpenChannel(FakeHost& host, int16_t unitCount = 8) {
  Dcb open = host.OpenChannel("COM1", unitCount);
  EXPECT_EQ(open.driverError, 0);
  qv::Channel* channel = qv::ChannelAt(open.channel);
  EXPECT_NE(channel, nullptr);
  std::memset(channel->Units, 0, sizeof(qv::Unit) * static_cast<size_t>(unitCount));
  host.completions.clear();  // the open command's own
  return *channel;
}

// Binds record index to the address, as InitUnit leaves it, and puts it on line.
inline qv::Unit& BindUnit(qv::Channel& channel, int index, uint8_t address) {
  qv::Unit& unit = channel.Units[index];
  unit.InUse = 1;
  unit.UnitAddress = address;
  unit.OnLine = 1;
  if (address == 0) channel.SystemUnitActive = 1;
  return unit;
}

inline void SetWord(qv::Unit& unit, int word, uint8_t high, uint8_t low, uint8_t flags) {
  unit.Words[word][0] = high;
  unit.Words[word][1] = low;
  unit.WordFlags[word] = flags;
}

// A request of the channel for unit index: word index in address byte 1, bit or count in byte 0.
inline Dcb Request(const qv::Channel& channel, int8_t cmd, int16_t unitIndex, int32_t utype, int8_t dataType,
                   uint8_t word, void* buf, int16_t bufLen, uint8_t byte0 = 0) {
  Dcb dcb = FakeHost::MakeDcb(cmd, channel.ChannelNumber);
  dcb.unitIndex = unitIndex;
  dcb.utype = utype;
  dcb.dataType = dataType;
  dcb.uaddr = static_cast<uint32_t>(word) << 8 | byte0;
  dcb.buf = buf;
  dcb.bufLen = bufLen;
  return dcb;
}

}  // namespace enginetest
