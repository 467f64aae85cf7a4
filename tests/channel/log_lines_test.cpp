// The Enter and Exit lines that the life cycle handlers, the intake and the cache job write to the log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diag/log.h"
#include "engine/cache.h"
#include "host/codes.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

qv::platform::LocalTime LogClock() { return qv::platform::LocalTime{2025, 3, 4, 2, 10, 20, 30}; }

struct InitUnitBlock {
  uint8_t bytes[14 + sizeof(const char*)] = {};
  explicit InitUnitBlock(const char* text) { std::memcpy(bytes + 14, &text, sizeof text); }
};

class LogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = std::filesystem::path(::testing::TempDir()) /
                ("intake_log_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    qv::platform::SetLocalTimeSource(LogClock);
    host.Bind(directory.string());
    host.ints["TraceToLogFile"] = 1;
  }
  void TearDown() override {
    qv::platform::SetLocalTimeSource(nullptr);
    std::filesystem::remove_all(directory);
  }

  void Open() {
    Dcb open = host.OpenChannel("COM1", 4);
    ASSERT_EQ(open.driverError, 0);
    channel = qv::ChannelAt(open.channel);
    // The fake host hands out unit memory uninitialised; a host gives it zeroed.
    std::memset(channel->Units, 0, sizeof(qv::Unit) * 4);
    prefix = "10:20:30 " + std::to_string(open.channel) + " ";
  }

  std::vector<std::string> AllLines() const {
    std::ifstream file(directory / "QuorvaneDLL_2025-03-04.Log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  // The lines written since the last call, without their common prefix.
  std::vector<std::string> NewLines() {
    std::vector<std::string> lines = AllLines();
    std::vector<std::string> fresh;
    for (size_t i = seen; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
      fresh.push_back(lines[i].substr(prefix.size()));
    }
    seen = lines.size();
    return fresh;
  }

  // The Dcb lives as long as the test: requests may stay queued.
  Dcb& Call(int8_t cmd, const char* addressText = nullptr, int16_t unitIndex = 0) {
    dcbs.push_back(std::make_unique<Dcb>(FakeHost::MakeDcb(cmd, channel->ChannelNumber)));
    Dcb& dcb = *dcbs.back();
    dcb.unitIndex = unitIndex;
    if (addressText != nullptr) {
      blocks.emplace_back(std::make_unique<InitUnitBlock>(addressText));
      dcb.buf = blocks.back()->bytes;
    }
    FakeHost::Call(dcb);
    return dcb;
  }

  using Lines = std::vector<std::string>;

  FakeHost host;
  std::filesystem::path directory;
  qv::Channel* channel = nullptr;
  std::string prefix;
  size_t seen = 0;
  std::vector<std::unique_ptr<InitUnitBlock>> blocks;
  std::vector<std::unique_ptr<Dcb>> dcbs;
};

TEST_F(LogLinesTest, EveryHandlerEntersAndExits) {
  Open();
  NewLines();
  Call(2);
  EXPECT_EQ(NewLines(), (Lines{"Enter InitChannel", "Enter ExReply", "Exit ExReply", "Exit InitChannel"}));
  Dcb& init = Call(3, "12");
  // A bound unit goes on to AppendDcb, and InitUnit writes no Exit line of its own.
  EXPECT_EQ(NewLines(), (Lines{"Enter InitUnit", "Enter AppendDcb", "Exit AppendDcb"}));
  Call(3, "abc");
  EXPECT_EQ(NewLines(), (Lines{"Enter InitUnit", "Enter ExReply", "Exit ExReply", "Exit InitUnit"}));
  Call(4, nullptr, 3);
  EXPECT_EQ(NewLines(), (Lines{"Enter AppendDcb", "Exit AppendDcb"}));
  init.cmd = 7;
  FakeHost::Call(init);
  EXPECT_EQ(NewLines(), (Lines{"Enter CancelUnit", "Exit CancelUnit"}));
  qv::CacheCleanTimer(channel->ChannelNumber);
  EXPECT_EQ(NewLines(), (Lines{"Enter CacheCleanTimer", "Exit CacheCleanTimer"}));
  Call(10, nullptr, 0);
  EXPECT_EQ(NewLines(), (Lines{"Enter StopUnit", "Exit StopUnit"}));
  Call(11);
  EXPECT_EQ(NewLines(), (Lines{"Enter StopChannel", "Exit StopChannel"}));
  Call(12);
  EXPECT_EQ(NewLines(), (Lines{"Enter CloseChannel", "Exit CloseChannel (sort of...)"}));
  // After the last close nothing is logged until the next first open.
  qv::LogTrace(nullptr, "after the close");
  EXPECT_TRUE(NewLines().empty());
}

TEST_F(LogLinesTest, InitUnitDuringTheStartUpTimeHasNoExitLine) {
  host.ints["StartupOffLineTime"] = 2000;
  Open();
  NewLines();
  Dcb& init = Call(3, "12");
  EXPECT_EQ(init.driverError, 23);
  EXPECT_EQ(NewLines(), (Lines{"Enter InitUnit", "Enter ExReply", "Exit ExReply"}));
}

}  // namespace
