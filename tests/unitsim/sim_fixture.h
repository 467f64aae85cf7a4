// A line with unit 5 on it, asked one request at a time.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "support/fake_host.h"
#include "unitsim/simulator.h"

namespace unitsimtest {

using qvtest::Bytes;
using qvtest::FromHex;
using qvtest::Hex;

class UnitSimTest : public ::testing::Test {
 protected:
  qvsim::Simulator sim{7};
  qvsim::Unit& unit = *sim.AddUnit(5);
  uint32_t now = 10000;

  // Feeds a request and returns what comes back by the time the answer is due.
  std::string Ask(const std::string& request) {
    sim.Feed(FromHex(request), now);
    now += sim.answerDelayMs;
    std::string answer = Hex(sim.TakeOutput(now));
    now += 100;
    return answer;
  }
};

}  // namespace unitsimtest
