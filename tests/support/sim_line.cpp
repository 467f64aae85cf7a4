/*
 * Couples the simulator to the port's onWrite; the hook captures this object, so the destructor
 * must remove it.
 */
#include "support/sim_line.h"

namespace qvtest {

SimLine::SimLine(FakeHost& host, const std::string& portName, uint64_t seed)
    : sim(seed), host_(host), portName_(portName) {
  host_.Port(portName_).onWrite = [this](FakePort&, const Bytes& bytes) { OnWrite(bytes); };
}

SimLine::~SimLine() { host_.Port(portName_).onWrite = nullptr; }

void SimLine::OnWrite(const Bytes& bytes) {
  const uint32_t now = host_.Now();
  sim.Feed(bytes, now);
  sim.TakePending(chunks_);
  for (qvsim::Chunk& chunk : chunks_) {
    // dueMs is a clock time and DeliverAfter takes a delay: 1020 at 1000 gives 20.
    host_.DeliverAfter(portName_, std::move(chunk.bytes), chunk.dueMs - now);
  }
}

}  // namespace qvtest
