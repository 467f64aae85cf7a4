// A line of simulated units behind a port of the stub CTRegion.dll: every write the port takes is
// fed to the unit simulator, and the simulator's answers are delivered on the port when they are
// due on the stub's virtual clock (StubAdvance).
#pragma once
#include <cstdint>

#include "ctregion_stub.h"
#include "unitsim/simulator.h"

namespace winhost {

class StubSimLine {
 public:
  // Attaches to the port of that name, creating it in the stub if need be. The stub must have been
  // reset before: a reset forgets the listener.
  explicit StubSimLine(const char* portName, uint64_t seed = 1) : sim(seed) {
    StubPort* port = StubPortNamed(portName);
    if (port == nullptr) return;
    handle_ = port->handle;
    StubSetWriteListener(handle_, &StubSimLine::OnWrite, this);
  }
  ~StubSimLine() {
    if (attached()) StubSetWriteListener(handle_, nullptr, nullptr);
  }
  StubSimLine(const StubSimLine&) = delete;
  StubSimLine& operator=(const StubSimLine&) = delete;

  bool attached() const { return handle_ > 0; }
  int16_t handle() const { return handle_; }

  qvsim::Simulator sim;

 private:
  static uint32_t Now() { return static_cast<uint32_t>(StubHost()->now_); }

  static void OnWrite(void* context, int16_t portHandle, const uint8_t* bytes, int32_t length) {
    auto* line = static_cast<StubSimLine*>(context);
    const uint32_t now = Now();
    if (length > 0) line->sim.Feed(bytes, static_cast<size_t>(length), now);
    for (const qvsim::Chunk& chunk : line->sim.TakePending()) {
      const uint32_t delay = chunk.dueMs > now ? chunk.dueMs - now : 0;
      StubDeliverAfter(portHandle, chunk.bytes.data(), static_cast<int32_t>(chunk.bytes.size()), delay);
    }
  }

  int16_t handle_ = 0;
};

}  // namespace winhost
