// Channels open and close, units stop, and the last channel closes and opens again, while a client
// holds a selection on the program port and the watcher applies control files. Run under
// ThreadSanitizer as well: any unlocked access of the service threads to a record shows there, and
// any write into a record after its close shows in the memory the host took back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "records/channel.h"
#include "records/driver_info.h"
#include "remote/program_port.h"
#include "remote_support.h"
#include "support/fake_host.h"

using namespace qvtest;
using namespace remotetest;

namespace {

constexpr int16_t kUnits = 4;
constexpr uint8_t kFill = 0xA5;

struct ClientTally {
  std::atomic<int> selections{0};  // answers naming unit 5
  std::atomic<int> pushes{0};
  std::atomic<int> malformed{0};
  std::mutex firstMalformedLock;
  std::string firstMalformed;
};

void CheckLine(const std::string& line, ClientTally& tally) {
  static const std::regex status("\\d{3}/(ONL|OFL)/(ONL|OFL)/(RUN|LPG|LOC|RPG|DIS|ENA)?\n");
  static const std::regex pushed("005/(ONL|OFL)/(ONL|OFL)/(RUN|LPG|LOC|RPG|DIS|ENA)?/006005001002003000\n");
  // A W line that replaced the client's text before the scheduler took it says so.
  if (line == "000/BAD/BAD/BAD\n" || line == "W/REPLACED\n") return;
  if (std::regex_match(line, pushed)) {
    ++tally.pushes;
  } else if (std::regex_match(line, status) && line.compare(0, 4, "005/") == 0) {
    ++tally.selections;
  } else {
    if (tally.malformed++ == 0) {
      std::lock_guard<std::mutex> guard(tally.firstMalformedLock);
      tally.firstMalformed = line;
    }
  }
}

// Selects unit 5 now and then and writes program texts in between, so a selection is held across
// closes; reconnects whenever the server goes away.
void RunClient(uint16_t port, const std::atomic<bool>& stop, ClientTally& tally) {
  TcpClient client;
  for (int turn = 0; !stop; ++turn) {
    if (!client.connected() || client.closedByServer()) {
      if (!client.ConnectOnce(port)) {
        WaitUntil([&] { return stop.load(); }, 5);
        continue;
      }
    }
    client.Send(turn % 8 == 0 ? "S005\n" : "W005002100007008\n");
    for (std::string line; !(line = client.ReadLine(20)).empty();) CheckLine(line, tally);
  }
}

// Keeps a control file of many lines waiting, so the watcher is applying lines most of the time.
void RunFileWriter(const std::string& path, const std::atomic<bool>& stop) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += i % 2 == 0 ? "Churn=0\n" : "churn=1\nANCHOR=1\n";
  while (!stop) {
    if (!FileExists(path)) WriteFileAtomically(path, content);
    WaitUntil([&] { return stop.load(); }, 20);
  }
}

// A closed record's memory and what it must keep holding.
struct TakenBack {
  const uint8_t* bytes;
  std::vector<uint8_t> expected;
};

class Churn {
 public:
  explicit Churn(FakeHost& host) : host_(host) {}

  int Open(const char* name, uint8_t unitAddress) {
    Dcb dcb = host_.OpenChannel(name, kUnits);
    EXPECT_EQ(dcb.driverError, 0);
    WithChannel(dcb.channel, [](qv::Channel& record) { std::memset(record.Units, 0, sizeof(qv::Unit) * kUnits); });
    ArrangeUnit(dcb.channel, 1, UnitState{unitAddress, 1, 0});
    ChannelMemory& memory = *host_.memories.back();
    records_[dcb.channel] = {reinterpret_cast<uint8_t*>(memory.channel.get()),
                             reinterpret_cast<uint8_t*>(memory.units.get())};
    return dcb.channel;
  }

  void StopUnit(int channel, int16_t index) {
    Dcb dcb = FakeHost::MakeDcb(10, static_cast<int16_t>(channel));
    dcb.unitIndex = index;
    dcb.completion = nullptr;
    Driver(&dcb);
    EXPECT_EQ(dcb.driverError, 0);
  }

  // Closes the channel and takes its memory back as a host may, without a lock: either it reuses it
  // (fills it) or leaves it as it is, a selected unit still looking in use there.
  void Close(int channel, bool reuse) {
    Dcb dcb = FakeHost::MakeDcb(12, static_cast<int16_t>(channel));
    dcb.completion = nullptr;
    Driver(&dcb);
    Record record = records_[channel];
    if (reuse) {
      std::memset(record.channel, kFill, sizeof(qv::Channel));
      std::memset(record.units, kFill, sizeof(qv::Unit) * kUnits);
    }
    takenBack_.push_back({record.channel, std::vector<uint8_t>(record.channel, record.channel + sizeof(qv::Channel))});
    takenBack_.push_back({record.units, std::vector<uint8_t>(record.units, record.units + sizeof(qv::Unit) * kUnits)});
  }

  // Bytes of closed records that changed after the host took them back.
  size_t ChangedAfterClose() const {
    size_t changed = 0;
    for (const TakenBack& region : takenBack_) {
      for (size_t i = 0; i < region.expected.size(); ++i) changed += region.bytes[i] != region.expected[i];
    }
    return changed;
  }
  size_t closed() const { return takenBack_.size() / 2; }

 private:
  struct Record {
    uint8_t* channel;
    uint8_t* units;
  };
  FakeHost& host_;
  Record records_[qv::kChannelSlots] = {};
  std::vector<TakenBack> takenBack_;
};

TEST(RemoteChurnTest, ChannelsComeAndGoWhileAClientHoldsASelectionAndFilesAreApplied) {
  TempDir dir;
  FakeHost host;
  const uint16_t port = FreePort();
  host.ints["ProgramPort"] = port;
  host.strings["ChannelControlFile"] = dir.File("channels.ctl");
  Churn churn(host);
  int anchor = churn.Open("Anchor", 9);

  std::atomic<bool> stop{false};
  ClientTally tally;
  std::thread client(RunClient, port, std::cref(stop), std::ref(tally));
  std::thread writer(RunFileWriter, dir.File("channels.ctl"), std::cref(stop));

  for (int round = 0; round < 120; ++round) {
    int channel = churn.Open("Churn", 5);
    StoreProgramAnswer(channel, "06 05 01 02 03 00");
    StoreProgramAnswer(channel, "06 05 01 02 03 00");
    WaitUntil([&] { return stop.load(); }, 5 + round % 4 * 10);  // let the client select it, or not
    if (round % 3 == 0) churn.StopUnit(channel, 1);
    churn.Close(channel, round % 2 == 0);
    if (round % 30 == 29) {
      churn.Close(anchor, true);  // the last close: both threads end
      EXPECT_EQ(qv::Process().serverRunning.load(), 0);
      EXPECT_EQ(qv::Process().watcherRunning.load(), 0);
      anchor = churn.Open("Anchor", 9);
    }
  }
  // The client must have held a selection of a live channel at least once more before the end.
  const int pushesBefore = tally.pushes.load();
  int channel = churn.Open("Churn", 5);
  StoreProgramAnswer(channel, "06 05 01 02 03 00");
  EXPECT_TRUE(WaitUntil([&] { return tally.pushes.load() > pushesBefore; }, 10000));
  stop = true;
  client.join();
  writer.join();

  EXPECT_EQ(churn.closed(), 124u);
  EXPECT_EQ(churn.ChangedAfterClose(), 0u);
  EXPECT_GT(tally.selections.load(), 0);
  EXPECT_EQ(tally.malformed.load(), 0) << tally.firstMalformed;
}

}  // namespace
