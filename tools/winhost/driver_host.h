// The test host's side of Quorvane.dll: the DLL loaded with LoadLibrary, Driver found by name and
// driven through the host kit's client, host memory for channels with guard bytes, and the captures
// of completions and traces. The host runtime the DLL imports is the stub CTRegion.dll beside it,
// scripted through ctregion_stub.h.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel_memory.h"
#include "ctregion_stub.h"
#include "driver_client.h"
#include "hex_text.h"
#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"
#include "trace_record.h"

namespace winhost {

using qvkit::ChannelMemory;
constexpr size_t kGuardBytes = qvkit::HostBlock::kGuardBytes;
constexpr uint8_t kGuardValue = qvkit::HostBlock::kGuardValue;
using qvkit::DriverEntry;
using qvkit::Hex;
using qvkit::TraceRecord;

// Host error numbers and driver error codes the host sees.
constexpr int16_t kHostDriverError = QV_HOST_ERROR_DRIVER;
constexpr int32_t kBadChannel = QV_ERROR_BAD_CHANNEL;
constexpr int32_t kInvalidCommand = QV_DRIVER_INVALID_COMMAND;

// Fields of the packed records are read by value: a reference to one may be misaligned.
template <typename T>
inline T ByValue(T value) {
  return value;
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

inline std::vector<TraceRecord> g_traces;

inline void QV_CALL RecordTrace(const char* title, const void* data, uint32_t lengthWord) {
  g_traces.push_back(qvkit::MakeTraceRecord(title, data, lengthWord));
}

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
    Client().SetService(StubService);
  }

  void TearDown() override {
    for (int16_t channel : opened_) Client().CloseChannel(channel);
    opened_.clear();
    if (module_) FreeLibrary(module_);
    EXPECT_EQ(0, StubHost()->otherSectionReads) << "a parameter was read outside section QUORVANE";
  }

  qvkit::DriverClient Client() const { return qvkit::DriverClient(driver_); }

  static Dcb MakeDcb(int8_t cmd, int16_t channel = 0) { return qvkit::MakeDcb(cmd, channel, RecordCompletion); }

  intptr_t Call(Dcb& dcb) { return driver_(&dcb); }

  const DriverInfo* Info() { return Client().Info(); }

  // Opens a channel on the named port; the Dcb of the open command tells the result. The records
  // start as guard bytes, so that nothing the driver reads is zero by chance.
  Dcb Open(const char* portName, int16_t unitCount = 4, int16_t portParam = 0) {
    auto memory =
        std::make_unique<ChannelMemory>(*Info(), unitCount, portName, portParam, qvkit::HostBlock::kGuardValue);
    Dcb dcb = Client().OpenChannel(*memory, RecordCompletion);
    if (dcb.driverError == 0) opened_.push_back(dcb.channel);
    memories_.push_back(std::move(memory));
    return dcb;
  }

  // The open-parameter block of the last Open.
  ChannelOpenParams* LastOpenParams() { return memories_.back()->Params(); }

  // Opens and initialises a channel; returns its number.
  int16_t OpenInitialised(const char* portName) {
    Dcb open = Open(portName);
    EXPECT_EQ(0, ByValue(open.driverError));
    EXPECT_EQ(0, Client().InitChannel(open.channel, RecordCompletion));
    return open.channel;
  }

  // InitUnit with the address text.
  void InitUnit(Dcb& dcb, int16_t channel, const char* addressText) {
    dcb = MakeDcb(QV_CTDRV_INIT_UNIT, channel);
    qvkit::PrepareInitUnit(dcb, channel, initUnitBlock_, addressText);
    Call(dcb);
  }

  DriverStats Statistics(int16_t channel, int16_t reset) {
    int32_t driverError = -1;
    const DriverStats stats = Client().Statistics(channel, reset, RecordCompletion, &driverError);
    EXPECT_EQ(0, driverError);
    return stats;
  }

  HMODULE module_ = nullptr;
  DriverEntry driver_ = nullptr;
  std::vector<int16_t> opened_;
  std::vector<std::unique_ptr<ChannelMemory>> memories_;
  QvInitUnitBlock initUnitBlock_;
};

}  // namespace winhost
