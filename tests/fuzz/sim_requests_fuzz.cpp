// The unit simulator's request side: whatever bytes reach its line, in whatever pieces and at whatever
// times, framed and answered by three units (parameter sets, protected words, a small event queue with
// stamps, a scripted counter), with faults drawn and injected. Every input starts from the same line.
//
// Input: a byte of fault rate, then steps: one byte saying what to do, followed by what that needs.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "unitsim/simulator.h"

using namespace qvfuzz;

namespace {

struct Fixture {
  qvsim::Simulator fresh{11};
  std::vector<uint8_t> bytes;
};

Fixture& SetUp() {
  auto* f = new Fixture;
  qvsim::Simulator& sim = f->fresh;
  qvsim::Unit* five = sim.AddUnit(5);
  five->DefineIntegerSet(1, 2, 60);
  five->DefineRealSet(1, 3, 10);
  five->ProtectWords(100, 10);
  qvsim::Unit* six = sim.AddUnit(6);
  six->SetEventCapacity(4);
  six->SetEventStamps(true);
  six->DefineIntegerSet(0, 0, 255);
  sim.AddUnit(7)->SetMode(2, false);
  sim.ScriptCounter(6, 100, 400, 3, 1, 0);
  sim.ScriptSystemMessage(5, 1500, 9, 1, 2);
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture& f = SetUp();
  // A copy of its own, freed when the input ends, so that libFuzzer sees no leak to look for.
  qvsim::Simulator sim(f.fresh);
  Input in(data, size);
  sim.faults.SetAllRates((in.Byte() & 0x0F) / 32.0);
  uint32_t now = 1000;
  size_t output = 0;
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    switch (op % 6) {
      case 0:
      case 1: {
        const std::vector<uint8_t> bytes = in.Run(64);
        sim.Feed(bytes.data(), bytes.size(), now);
        break;
      }
      case 2:
      case 3: {
        // A well-framed request, mostly to a unit that is there.
        static const uint8_t kAddresses[] = {5, 6, 7, 0, 9, 255};
        const uint8_t address = kAddresses[in.Below(sizeof kAddresses)];
        const uint8_t control = in.Byte();
        const uint8_t type = in.Byte();
        f.bytes.clear();
        AppendFrame(address, control, type, in.Run(40), f.bytes);
        sim.Feed(f.bytes.data(), f.bytes.size(), now);
        break;
      }
      case 4:
        now += static_cast<uint32_t>(in.Byte()) * 10u;
        output += sim.TakeOutput(now).size();
        break;
      case 5:
        sim.InjectOnce(static_cast<qvsim::Fault>(in.Below(qvsim::kFaultCount)), in.Below(2) ? 0 : 5);
        break;
    }
  }
  // Every answer is out within the longest delay a fault adds.
  output += sim.TakeOutput(now + 60000).size();
  QV_FUZZ_CHECK(sim.pendingChunks() == 0);
  QV_FUZZ_CHECK(sim.counters.answers <= sim.counters.requests);
  QV_FUZZ_CHECK(sim.counters.answers == 0 || output > 0);
  return 0;
}
