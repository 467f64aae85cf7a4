// How the tag layer's reads reach a busy line's queue, on a clock the test sets: a read that needs
// an exchange at a time, those the driver answers from its tables at once, and a tick left to the
// driver's event poll before it would force one, so that a write never waits behind that poll.
#include <gtest/gtest.h>

#include <algorithm>

#include "hostrt_support.h"
#include "read_pacer.h"
#include "virtual_line.h"

namespace hostrt {
namespace {

constexpr int32_t kMode = 64;

// The driver's count of the event polls it sent on the line.
int32_t Polls(VirtualLine& line) { return line.host.Statistics(line.host.channels.at(0)).eventQueuePolls; }

// 22 words on one unit, each read an exchange at the default timing: the driver's queue is never
// empty of reads, so without pacing it forces an event poll ahead of them every MaxPollDelay, and a
// write queued for that tick waits for the poll and one more gap. Writes issued at every phase of
// the line's exchanges (never two on consecutive ticks, which could take the poll's tick and both
// spare ones) each wait at most for the exchange under way, the gap and their own exchange, while
// the driver still polls and every value is still read.
TEST(ReadPacing, AWriteOnABusyLineNeverWaitsBehindAForcedPoll) {
  VirtualLine line;
  line.sim.AddUnit(1);
  line.host.SetParam("CacheLiveTime", "1");  // every read of a word is an exchange
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  std::vector<std::pair<int, int>> words;
  for (int word = 0; word < 22 * 10; word += 10) words.emplace_back(1, word);
  qvhost::Config config = WordTags({"1"}, words);
  config.tags[5].name = "target";
  ASSERT_TRUE(line.Start(config, error)) << error;
  // The first round of reads goes as it comes (nothing is known of them yet); from the second on
  // they are paced.
  ASSERT_TRUE(line.ScanUntil([&] { return line.runner->Values().at("u1.w210").reads > 1; }, 90000));

  const int32_t pollsBefore = Polls(line);
  std::map<std::string, uint32_t> readsBefore;
  for (const auto& [name, value] : line.runner->Values()) readsBefore[name] = value.reads;
  const uint64_t start = line.now;
  std::vector<uint64_t> waits;
  bool inFlight = false;
  uint64_t issuedAt = 0;
  uint64_t nextAt = line.now + 800 + (waits.size() * 571) % 2400;
  int32_t failures = 0;
  ASSERT_TRUE(line.ScanUntil(
      [&] {
        if (!inFlight && line.now >= nextAt) {
          inFlight = true;
          issuedAt = line.now;
          std::string refused;
          const bool issued = line.runner->Write(
              "target", std::to_string(100 + waits.size()),
              [&](int32_t code) {
                failures += code != 0 ? 1 : 0;
                waits.push_back(line.now - issuedAt);
                inFlight = false;
                // The next write comes at another phase of the line's 780 ms exchanges, and not in
                // the tick right after this one.
                nextAt = line.now + 800 + (waits.size() * 571) % 2400;
              },
              refused);
          EXPECT_TRUE(issued) << refused;
        }
        return waits.size() >= 40;
      },
      150000));
  EXPECT_EQ(failures, 0);
  // The gap (750 ms) after the exchange under way, that exchange and the write's own: the simulated
  // unit answers each within 20 ms and a few bytes.
  EXPECT_LE(*std::max_element(waits.begin(), waits.end()), 750u + 2 * 100u);
  // The driver went on polling its unit about as often as its own rule makes it (MaxPollDelay,
  // 4000 ms, and the tick that follows), and every value went on being read in the ticks the
  // writes and polls left.
  const uint64_t elapsed = line.now - start;
  EXPECT_GE(static_cast<uint64_t>(Polls(line) - pollsBefore), elapsed / 5000);
  for (const auto& [name, value] : line.runner->Values()) {
    EXPECT_GT(value.reads, readsBefore[name]) << name;
  }
}

// On its own pacer: once the reads are known, those that take an exchange go one at a time, in
// their order, and one the driver answers from its tables at once.
TEST(ReadPacing, ReadsThatTakeAnExchangeGoOneAtATimeAndTheOthersAtOnce) {
  VirtualLine line;
  line.sim.AddUnit(1);
  line.host.SetParam("CacheLiveTime", "1");  // every read of a word is an exchange
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  ASSERT_TRUE(line.Start(WordTags({"1"}, {}), error)) << error;
  ASSERT_TRUE(
      line.ScanUntil([&] { return line.runner->Units().at("line/1").state == qvhost::UnitState::OnLine; }, 20000));
  const int channel = line.host.channels.at(0);
  qvhost::ReadPacer pacer(line.host);
  struct Answer {
    std::string name;
    int32_t code;
    uint64_t atMs;
    size_t held;  // reads the pacer still held back then
  };
  std::vector<Answer> answers;  // in the order of their completion
  const auto readAll = [&] {
    const auto read = [&](const std::string& name, int32_t utype, uint32_t uaddr) {
      pacer.Queue(channel, 0, utype, uaddr, kInteger, 1, [&, name](qvhost::Request& request) {
        answers.push_back({name, request.dcb.driverError, line.now, pacer.Held(channel)});
      });
    };
    read("w3", kIntegerPolled, 3u << 8);
    read("mode", kMode, 1u << 8);  // a mode read names its unit in address byte 1
    read("w40", kIntegerPolled, 40u << 8);
    read("w80", kIntegerPolled, 80u << 8);
  };
  // Reads not made yet go as they come.
  readAll();
  line.Advance(1);
  EXPECT_EQ(pacer.Held(channel), 0u);
  for (int i = 0; i < 10 && answers.size() < 4; ++i) line.Advance(1000);
  ASSERT_EQ(answers.size(), 4u);
  answers.clear();

  readAll();
  line.Advance(1);
  EXPECT_GE(pacer.Held(channel), 2u) << "the mode read goes at once, the word reads wait";
  for (int i = 0; i < 10 && answers.size() < 4; ++i) line.Advance(1000);
  ASSERT_EQ(answers.size(), 4u);
  std::vector<std::string> order;
  for (const Answer& answer : answers) {
    order.push_back(answer.name);
    EXPECT_EQ(answer.code, 0) << answer.name;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mode", "w3", "w40", "w80"}));
  // Each word read had the line to itself: the next was handed over only once it was answered, and
  // went after the gap.
  EXPECT_EQ(answers[1].held, 2u);
  EXPECT_EQ(answers[2].held, 1u);
  EXPECT_EQ(answers[3].held, 0u);
  EXPECT_GE(answers[2].atMs - answers[1].atMs, 750u);
  EXPECT_GE(answers[3].atMs - answers[2].atMs, 750u);
}

}  // namespace
}  // namespace hostrt
