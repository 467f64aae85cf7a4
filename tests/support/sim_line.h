// A simulated line of units behind a fake port: every write the driver makes is fed to the simulator,
// and the answers come back on the port when they are due on the fake host's virtual clock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_host.h"
#include "unitsim/simulator.h"

namespace qvtest {

class SimLine {
 public:
  // Attaches to the port of that name (created if need be). The default answer delay is the
  // simulator's (20 ms).
  SimLine(FakeHost& host, const std::string& portName, uint64_t seed = 1);
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  void SetAnswerDelay(uint32_t ms) { sim.answerDelayMs = ms; }

  qvsim::Simulator sim;

 private:
  void OnWrite(const Bytes& bytes);

  FakeHost& host_;
  std::string portName_;
  std::vector<qvsim::Chunk> chunks_;  // kept from write to write
};

}  // namespace qvtest
