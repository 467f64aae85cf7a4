// The tag layer reckons how long an exchange may take, and so when a value is stale, with the waits
// the driver keeps on its line: for each setting of the line timing keys, the idle wait and the
// response time-out measured on a virtual line are the ones in the runner's figures.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "virtual_line.h"

namespace hostrt {
namespace {

using Keys = std::initializer_list<std::pair<const char*, const char*>>;

// When the port put bytes on the line and took bytes from it, in virtual ms.
struct LineLog {
  std::vector<uint64_t> sent;
  std::vector<uint64_t> received;
};

// A line whose breaks and pauses take no time, so the gaps between packets are the driver's waits.
void StartLine(VirtualLine& line, Keys keys, const std::string& unit, LineLog& log) {
  line.host.SetParam("SetRTCAtNormalise", "0");
  line.host.SetParam("BreakTime", "0");
  line.host.SetParam("PauseTime", "0");
  for (const auto& [key, value] : keys) line.host.SetParam(key, value);
  line.host.SetPortTaps([&line, &log](int) {
    qvhost::PortTap tap;
    tap.sent = [&line, &log](const uint8_t*, int) { log.sent.push_back(line.now); };
    tap.received = [&line, &log](const uint8_t*, int) { log.received.push_back(line.now); };
    return tap;
  });
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  ASSERT_TRUE(line.Start(WordTags({unit}, {{std::stoi(unit), 3}}), error)) << error;
}

// What the driver keeps on the line, and what the tag layer reckons with, for one setting of the keys.
struct Agreement {
  uint64_t idleWait = 0;         // measured: from a poll's answer to the next poll of an idle line
  uint64_t responseTimeout = 0;  // measured: from a request to its resend when no answer comes
  uint64_t staleAfterMs = 0;     // the runner's
  uint64_t retries = 0;
  uint64_t scanMs = 0;
};

// An idle line polls its one unit: from each answer to the next poll is the idle wait (the last
// waits, once the unit's start-up is over, which are all the same).
void MeasureIdleWait(Keys keys, Agreement& agreement) {
  VirtualLine line;
  line.sim.AddUnit(1);
  LineLog log;
  StartLine(line, keys, "1", log);
  line.Advance(12000);
  std::vector<uint64_t> waits;
  size_t answer = 0;
  for (uint64_t sent : log.sent) {
    while (answer + 1 < log.received.size() && log.received[answer + 1] <= sent) ++answer;
    if (answer < log.received.size() && log.received[answer] <= sent) waits.push_back(sent - log.received[answer]);
  }
  ASSERT_GE(waits.size(), 5u);
  agreement.idleWait = waits.back();
  EXPECT_EQ(waits[waits.size() - 2], agreement.idleWait);
  EXPECT_EQ(waits[waits.size() - 3], agreement.idleWait);
  agreement.staleAfterMs = line.runner->StaleAfterMs();
  agreement.retries = line.host.Info()->retryCount;
  agreement.scanMs = line.runner->GetConfig().scanMs;
}

// A unit that never answers is asked again each response time-out, as many times as the driver
// retries.
void MeasureResponseTimeout(Keys keys, Agreement& agreement) {
  VirtualLine line;
  LineLog log;
  StartLine(line, keys, "2", log);
  line.Advance(8000);
  ASSERT_GE(log.sent.size(), 3u);
  ASSERT_TRUE(log.received.empty());
  agreement.responseTimeout = log.sent[1] - log.sent[0];
  EXPECT_EQ(log.sent[2] - log.sent[1], agreement.responseTimeout);
}

TEST(LineTimingAgreement, TheTagLayerReckonsWithTheWaitsTheDriverKeeps) {
  struct Case {
    const char* name;
    Keys keys;
    uint64_t idleWait, responseTimeout;
  } cases[] = {
      {"no keys: the information block's", {}, 750, 2000},
      {"a short gap and an idle period of 0, which is not taken",
       {{"RequestGap", "40"}, {"IdlePollPeriod", "0"}},
       750,
       2000},
      {"a time-out of 0, which is not taken", {{"ResponseTimeout", "0"}}, 750, 2000},
      {"all three", {{"RequestGap", "40"}, {"IdlePollPeriod", "300"}, {"ResponseTimeout", "400"}}, 300, 400},
      {"a gap longer than the idle period holds after polls too", {{"RequestGap", "1500"}}, 1500, 2000},
      {"no gap", {{"RequestGap", "0"}, {"IdlePollPeriod", "200"}}, 200, 2000},
      {"out of range", {{"RequestGap", "-1"}, {"IdlePollPeriod", "60001"}, {"ResponseTimeout", "x"}}, 750, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agreement agreement;
    MeasureIdleWait(c.keys, agreement);
    MeasureResponseTimeout(c.keys, agreement);
    EXPECT_EQ(agreement.idleWait, c.idleWait);
    EXPECT_EQ(agreement.responseTimeout, c.responseTimeout);
    // Two scans and an exchange through all its retries, on the driver's waits.
    EXPECT_EQ(agreement.staleAfterMs,
              2 * agreement.scanMs + (agreement.retries + 1) * agreement.responseTimeout + agreement.idleWait);
  }
}

}  // namespace
}  // namespace hostrt
