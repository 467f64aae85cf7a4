// The ground the answer and time-out tests stand on: a channel opened on COM1 of the fake host with
// its traces captured, the system unit at record 0 and unit 5 at record 1 bound and on line, and
// requests queued on the channel as AppendDcb leaves them. Also the log-file helpers those tests use
// to check Enter and Exit lines.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host/host_ops.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "support/units.h"

namespace qvtest {

// Lines of every log file in the directory, in file order.
inline std::vector<std::string> LogLines(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The Enter and Exit messages of these handlers, without their time and channel number.
inline std::vector<std::string> Messages(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& handlers) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    const size_t blank = line.find(' ', 9);
    if (blank == std::string::npos) continue;
    const std::string message = line.substr(blank + 1);
    for (const std::string& handler : handlers) {
      if (message == "Enter " + handler || message == "Exit " + handler) messages.push_back(message);
    }
  }
  return messages;
}

// A directory of its own under /tmp, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/qvresp_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

class ExchangeTest : public ::testing::Test {
 protected:
  // Every request Queue makes gets a zeroed buffer of bufferLength bytes and the item count itemCount.
  ExchangeTest(int16_t bufferLength, int16_t itemCount)
      : queuedBufferLength_(bufferLength), queuedItemCount_(itemCount) {}

  void SetUp() override { Open(); }

  void Open() {
    Dcb open = host.OpenChannel("COM1");
    ASSERT_EQ(open.driverError, 0);
    number = open.channel;
    channel = qv::ChannelAt(number);
    ASSERT_NE(channel, nullptr);
    channel->TraceCallback = RecordTrace;
    channel->TraceMode = 0;
    channel->ShowTraceExtended = 1;
    systemUnit = &AddUnit(0, 0);
    unit = &AddUnit(1, 5);
    host.completions.clear();
    host.traces.clear();
  }

  // Closes the channel, opens it again with these keys and initialises it.
  void Reopen(std::initializer_list<std::pair<const char*, int32_t>> keys) {
    Dcb close = FakeHost::MakeDcb(QV_CMD_CLOSE_CHANNEL, number);
    FakeHost::Call(close);
    for (const auto& [key, value] : keys) host.ints[key] = value;
    Open();
    Dcb init = FakeHost::MakeDcb(QV_CMD_INIT_CHANNEL, number);
    FakeHost::Call(init);
    ASSERT_EQ(init.driverError, 0);
    host.completions.clear();
    host.traces.clear();
  }

  // Closes the channel and opens it again with its log file written into directory.
  void ReopenLoggingTo(const std::string& directory) {
    Dcb close = FakeHost::MakeDcb(QV_CMD_CLOSE_CHANNEL, number);
    FakeHost::Call(close);
    ASSERT_EQ(host.Bind(directory), 0);
    host.ints["TraceToLogFile"] = 1;
    Open();
  }

  // Closes the channel and binds the runtime again without a log directory.
  void CloseAndStopLogging() {
    Dcb close = FakeHost::MakeDcb(QV_CMD_CLOSE_CHANNEL, number);
    FakeHost::Call(close);
    EXPECT_EQ(host.Bind(""), 0);
  }

  qv::Unit& AddUnit(int index, uint8_t address) { return PlaceUnitOnLine(*channel, index, address); }

  // A request queued on the channel, as AppendDcb leaves it.
  Dcb& Queue(int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType = 1) {
    Dcb& dcb = dcbs.emplace_back(FakeHost::MakeDcb(cmd, number));
    dcb.unitIndex = unitIndex;
    dcb.utype = utype;
    dcb.uaddr = uaddr;
    dcb.dataType = dataType;
    dcb.ucnt = queuedItemCount_;
    buffers.emplace_back(static_cast<size_t>(queuedBufferLength_), 0);
    dcb.buf = buffers.back().data();
    dcb.bufLen = queuedBufferLength_;
    qv::host::QueueAppend(channel->Queue, &dcb);
    return dcb;
  }

  // A request for unit record 1 handed to the driver's entry, with the caller's buffer.
  Dcb& HandIn(int8_t cmd, int32_t utype, uint32_t uaddr, int8_t dataType, void* buf, int16_t bufLen,
              int16_t itemCount = 0) {
    Dcb& dcb = dcbs.emplace_back(FakeHost::MakeDcb(cmd, number));
    dcb.unitIndex = 1;
    dcb.utype = utype;
    dcb.uaddr = uaddr;
    dcb.ucnt = itemCount;
    dcb.dataType = dataType;
    dcb.buf = buf;
    dcb.bufLen = bufLen;
    FakeHost::Call(dcb);
    return dcb;
  }

  bool Queued(const Dcb& dcb) const {
    for (Dcb* item : FakeHost::QueueContents(channel->Queue)) {
      if (item == &dcb) return true;
    }
    return false;
  }

  // Labels of the completions traced so far, in order.
  std::vector<std::string> Labels() const { return CompletionLabels(host.traces); }

  FakeHost host;
  int16_t number = -1;
  qv::Channel* channel = nullptr;
  qv::Unit* systemUnit = nullptr;
  qv::Unit* unit = nullptr;
  std::deque<Dcb> dcbs;
  std::deque<std::vector<uint8_t>> buffers;

 private:
  int16_t queuedBufferLength_;
  int16_t queuedItemCount_;
};

}  // namespace qvtest
