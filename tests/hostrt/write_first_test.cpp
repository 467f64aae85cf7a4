// Writes ahead of reads: the native host's queue order, and what it gives a write on a busy line.
#include <gtest/gtest.h>

#include <cstring>

#include "dcb_queue.h"
#include "hostrt_support.h"
#include "virtual_line.h"

namespace hostrt {
namespace {

// A queue of Dcbs named by letters: R a read of words, P a parameter read, W a write of words, Q a
// parameter write, I a start-up.
struct NamedQueue {
  explicit NamedQueue(const std::string& kinds) {
    std::memset(queue, 0, sizeof queue);
    for (char kind : kinds) Add(kind, false);
  }
  void Add(char kind, bool writeFirst) {
    auto dcb = std::make_unique<Dcb>();
    std::memset(dcb.get(), 0, sizeof(Dcb));
    dcb->cmd = kind == 'W' || kind == 'Q' ? kWrite : kind == 'I' ? 3 : kRead;
    dcb->utype = kind == 'P' || kind == 'Q' ? kIntegerList : kIntegerPolled;
    dcb->ucnt = static_cast<int16_t>(dcbs.size());  // its name: the order it was queued in
    if (writeFirst) {
      qvkit::DcbQueueAppendWriteFirst(queue, dcb.get());
    } else {
      qvkit::DcbQueueAppend(queue, dcb.get());
    }
    names.push_back(std::string(1, kind) + std::to_string(dcbs.size()));
    dcbs.push_back(std::move(dcb));
  }
  // The queue from its front, each Dcb by its name, walked as the driver walks it.
  std::string Order() const {
    std::string order;
    for (Dcb* dcb = qvkit::DcbQueueFirst(const_cast<uint8_t*>(queue)); dcb; dcb = qvkit::DcbQueueNext(dcb)) {
      order += (order.empty() ? "" : " ") + names[static_cast<size_t>(dcb->ucnt)];
    }
    return order;
  }
  alignas(8) uint8_t queue[QV_QUEUE_OBJECT_SIZE];
  std::vector<std::unique_ptr<Dcb>> dcbs;
  std::vector<std::string> names;
};

TEST(WriteFirst, AWriteGoesAheadOfTheReadsQueuedAfterTheLastRequestItMayNotPass) {
  struct Case {
    const char* queued;
    char added;
    const char* order;
  } cases[] = {
      {"", 'W', "W0"},
      {"RR", 'W', "W2 R0 R1"},
      {"RWR", 'W', "R0 W1 W3 R2"},      // writes keep their order
      {"IRR", 'W', "I0 W3 R1 R2"},      // not ahead of a start-up
      {"RPRR", 'W', "W4 R0 P1 R2 R3"},  // a write of words passes parameter reads too
      {"RPRR", 'Q', "R0 P1 Q4 R2 R3"},  // a parameter write not the first, whose transfer may be under way
      {"PRPR", 'Q', "P0 Q4 R1 P2 R3"},  // but those after it
      {"RRW", 'W', "R0 R1 W2 W3"},      // nothing to pass
      {"WR", 'R', "W0 R1 R2"},          // a read goes to the end
  };
  for (const Case& c : cases) {
    NamedQueue queue(c.queued);
    queue.Add(c.added, true);
    EXPECT_EQ(queue.Order(), c.order) << c.queued << " + " << c.added;
  }
  // The links stay whole: what is put in front can be taken out, and the end is still the end.
  NamedQueue queue("RR");
  queue.Add('W', true);
  EXPECT_TRUE(qvkit::DcbQueueRemove(queue.queue, queue.dcbs[1].get()));
  queue.Add('R', true);
  EXPECT_EQ(queue.Order(), "W2 R0 R3");
  EXPECT_EQ(qvkit::DcbQueueTakeFirst(queue.queue), queue.dcbs[2].get());
  EXPECT_EQ(queue.Order(), "R0 R3");
}

// 22 tags on a unit just come on line, at the default timing: the first scan queues a read of each,
// and each read is an exchange with the request gap after it. A write issued then goes at the next
// exchange, not after the reads.
TEST(WriteFirst, AWriteOnABusyLineWaitsForTheExchangeUnderWayAndTheGapOnly) {
  VirtualLine line;
  line.sim.AddUnit(1);
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  std::vector<std::pair<int, int>> words;
  for (int word = 0; word < 22 * 10; word += 10) words.emplace_back(1, word);
  qvhost::Config config = WordTags({"1"}, words);
  config.tags[5].name = "target";
  ASSERT_TRUE(line.Start(config, error)) << error;
  ASSERT_TRUE(
      line.ScanUntil([&] { return line.runner->Units().at("line/1").state == qvhost::UnitState::OnLine; }, 20000));
  line.runner->Scan();  // every tag's read is queued
  line.Advance(10);
  int32_t result = -1;
  const uint64_t issued = line.now;
  uint64_t doneAt = 0;
  ASSERT_TRUE(line.runner->Write(
      "target", "4321",
      [&](int32_t code) {
        result = code;
        doneAt = line.now;
      },
      error))
      << error;
  ASSERT_TRUE(line.ScanUntil([&] { return result >= 0; }, 30000));
  EXPECT_EQ(result, 0);
  // The gap (750 ms) after the exchange under way, that exchange and the write's own: the simulated
  // unit answers each within 20 ms and a few bytes.
  EXPECT_LE(doneAt - issued, 750u + 2 * 100u);
  size_t unread = 0;
  for (const auto& [name, value] : line.runner->Values()) unread += value.reads == 0 ? 1 : 0;
  EXPECT_GE(unread, 15u) << "the write did not pass the queued reads";
  EXPECT_EQ(line.sim.Find(1)->Word(50), 4321);
}

// A write that arrives while its unit is starting waits for the start-up and is then sent.
TEST(WriteFirst, AWriteWhileItsUnitIsStartingWaitsForTheStartUp) {
  VirtualLine line;
  line.sim.AddUnit(1);
  line.sim.AddUnit(2)->SetSilent(true);
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  ASSERT_TRUE(line.Start(WordTags({"1", "2"}, {{1, 7}, {2, 7}}), error)) << error;
  ASSERT_EQ(line.runner->Units().at("line/1").state, qvhost::UnitState::Starting);
  int32_t first = -1, second = -1;
  ASSERT_TRUE(line.runner->Write(
      "u1.w7", "77", [&](int32_t code) { first = code; }, error))
      << error;
  // A unit whose start-up fails: the write fails with the start-up's code.
  ASSERT_TRUE(line.runner->Write(
      "u2.w7", "88", [&](int32_t code) { second = code; }, error))
      << error;
  ASSERT_TRUE(line.ScanUntil([&] { return first >= 0 && second >= 0; }, 30000));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(line.sim.Find(1)->Word(7), 77);
  EXPECT_EQ(line.runner->Units().at("line/2").state, qvhost::UnitState::OffLine);
  EXPECT_EQ(second, line.runner->Units().at("line/2").lastError);
  EXPECT_NE(second, 0);
}

}  // namespace
}  // namespace hostrt
