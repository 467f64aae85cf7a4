// The test host's side of Quorvane.dll: the DLL loaded with LoadLibrary, Driver found by name,
// host memory for channels with guard bytes, and the captures of completions and traces. The
// host runtime the DLL imports is the stub CTRegion.dll beside it, scripted through ctregion_stub.h.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctregion_stub.h"
#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"

namespace winhost {

using DriverEntry = intptr_t(QV_CALL*)(Dcb*);

// Host error numbers and driver error codes the host sees.
constexpr int16_t kHostDriverError = QV_HOST_ERROR_DRIVER;
constexpr int32_t kBadChannel = QV_ERROR_BAD_CHANNEL;
constexpr int32_t kInvalidCommand = QV_DRIVER_INVALID_COMMAND;

// Fields of the packed records are read by value: a reference to one may be misaligned.
template <typename T>
inline T ByValue(T value) {
  return value;
}

inline std::string Hex(const uint8_t* bytes, size_t length) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (i) text += ' ';
    text += digits;
  }
  return text;
}

struct Completions {
  int count = 0;
  Dcb* last = nullptr;
  int32_t result = 0;  // what the completion function returns
};
inline Completions g_completions;

inline int32_t QV_CALL RecordCompletion(Dcb* dcb) {
  ++g_completions.count;
  g_completions.last = dcb;
  return g_completions.result;
}

struct TraceRecord {
  std::string title;
  std::vector<uint8_t> data;
  uint32_t lengthWord;
};
inline std::vector<TraceRecord> g_traces;

inline void QV_CALL RecordTrace(const char* title, const void* data, uint32_t lengthWord) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t count = lengthWord & 0x3FFFu;
  g_traces.push_back(
      TraceRecord{title ? title : "", std::vector<uint8_t>(bytes, bytes + (bytes ? count : 0)), lengthWord});
}

// Host memory for one channel: the record, the unit table and the open parameters, each followed
// by guard bytes that the driver must never touch.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardValue = 0xA5;

struct HostBlock {
  std::vector<uint8_t> bytes;
  size_t used = 0;
  void Allocate(size_t size) {
    used = size;
    // max_align_t steps keep the start aligned as malloc aligns.
    bytes.assign(size + kGuardBytes + alignof(max_align_t), kGuardValue);
  }
  uint8_t* Data() {
    auto address = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t aligned = (address + alignof(max_align_t) - 1) & ~(uintptr_t{alignof(max_align_t)} - 1);
    return bytes.data() + (aligned - address);
  }
  bool GuardIntact() {
    const uint8_t* guard = Data() + used;
    return std::all_of(guard, guard + kGuardBytes, [](uint8_t b) { return b == kGuardValue; });
  }
};

struct ChannelMemory {
  HostBlock record;
  HostBlock units;
  std::vector<uint8_t> params;
};

class WindowsDriver : public testing::Test {
 protected:
  void SetUp() override {
    StubReset();
    g_completions = Completions{};
    g_traces.clear();
    module_ = LoadLibraryA("Quorvane.dll");
    ASSERT_NE(nullptr, module_) << "LoadLibrary failed, error " << GetLastError();
    driver_ = reinterpret_cast<DriverEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "Driver")));
    ASSERT_NE(nullptr, driver_);
    Dcb dcb = MakeDcb(QV_CMD_SET_SERVICE);
    intptr_t words[2] = {reinterpret_cast<intptr_t>(&StubService), 0};
    dcb.buf = words;
    dcb.completion = nullptr;
    Call(dcb);
  }

  void TearDown() override {
    for (int16_t channel : opened_) {
      Dcb dcb = MakeDcb(QV_CMD_CLOSE_CHANNEL, channel);
      dcb.completion = nullptr;
      Call(dcb);
    }
    opened_.clear();
    if (module_) FreeLibrary(module_);
    EXPECT_EQ(0, StubHost()->overflow) << "a table of the stub ran out of room";
    EXPECT_EQ(0, StubHost()->otherSectionReads) << "a parameter was read outside section QUORVANE";
  }

  static Dcb MakeDcb(int8_t cmd, int16_t channel = 0) {
    Dcb dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.cmd = cmd;
    dcb.channel = channel;
    dcb.completion = RecordCompletion;
    return dcb;
  }

  intptr_t Call(Dcb& dcb) { return driver_(&dcb); }

  const DriverInfo* Info() {
    Dcb dcb = MakeDcb(QV_CMD_DRIVER_INFO);
    intptr_t word = 0;
    dcb.buf = &word;
    dcb.completion = nullptr;
    Call(dcb);
    return reinterpret_cast<const DriverInfo*>(word);
  }

  // Opens a channel on the named port; the Dcb of the open command tells the result.
  Dcb Open(const char* portName, int16_t unitCount = 4, int16_t portParam = 0) {
    const DriverInfo* info = Info();
    auto memory = std::make_unique<ChannelMemory>();
    memory->record.Allocate(info->channelRecordSize);
    memory->units.Allocate(size_t{info->unitRecordSize} * static_cast<size_t>(unitCount));
    memory->params.assign(sizeof(ChannelOpenParams) + std::strlen(portName) + 1, 0);
    auto* params = reinterpret_cast<ChannelOpenParams*>(memory->params.data());
    params->unitCount = unitCount;
    params->portParam = portParam;
    params->channelMemory = memory->record.Data();
    params->unitMemory = memory->units.Data();
    std::memcpy(params->portName, portName, std::strlen(portName) + 1);
    Dcb dcb = MakeDcb(QV_CMD_OPEN_CHANNEL, -1);
    dcb.buf = params;
    Call(dcb);
    if (dcb.driverError == 0) opened_.push_back(dcb.channel);
    memories_.push_back(std::move(memory));
    return dcb;
  }

  // The open-parameter block of the last Open.
  ChannelOpenParams* LastOpenParams() { return reinterpret_cast<ChannelOpenParams*>(memories_.back()->params.data()); }

  // Opens and initialises a channel; returns its number.
  int16_t OpenInitialised(const char* portName) {
    Dcb open = Open(portName);
    EXPECT_EQ(0, ByValue(open.driverError));
    Dcb init = MakeDcb(QV_CMD_INIT_CHANNEL, open.channel);
    Call(init);
    EXPECT_EQ(0, ByValue(init.driverError));
    return open.channel;
  }

  // InitUnit with the address text; the parameter block holds the text's pointer at byte 14.
  void InitUnit(Dcb& dcb, int16_t channel, const char* addressText) {
    dcb = MakeDcb(QV_CTDRV_INIT_UNIT, channel);
    std::memset(initUnitBlock_, 0, sizeof initUnitBlock_);
    std::memcpy(initUnitBlock_ + offsetof(QvInitUnitBlock, addressText), &addressText, sizeof addressText);
    dcb.buf = initUnitBlock_;
    Call(dcb);
  }

  DriverStats Statistics(int16_t channel, int16_t reset) {
    DriverStats stats;
    std::memset(&stats, 0, sizeof stats);
    Dcb dcb = MakeDcb(QV_CMD_STATISTICS, channel);
    dcb.unitIndex = reset;
    dcb.buf = &stats;
    dcb.bufLen = sizeof stats;
    Call(dcb);
    EXPECT_EQ(0, ByValue(dcb.driverError));
    return stats;
  }

  HMODULE module_ = nullptr;
  DriverEntry driver_ = nullptr;
  std::vector<int16_t> opened_;
  std::vector<std::unique_ptr<ChannelMemory>> memories_;
  uint8_t initUnitBlock_[14 + sizeof(void*)];
};

}  // namespace winhost
