// An in-process host whose operations cost next to nothing: the kit's virtual clock and timers
// (which the benchmarks fire themselves), the kit's request queue, and one port whose reads hand
// out a prepared byte stream and whose writes can prepare the answer at once. Nothing allocates
// after the channel is open. One BenchHost at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "channel_memory.h"
#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"
#include "virtual_timers.h"

namespace qvbench {

class BenchHost {
 public:
  BenchHost();
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Opens and starts a channel with unitCount records; returns its number (-1 on failure).
  int16_t OpenChannel(int16_t unitCount);
  void CloseChannel();

  // The next port reads hand out these bytes (not copied: they must stay alive).
  void SetIncoming(const uint8_t* bytes, size_t length);
  // Every write the port takes makes these bytes the next incoming ones (null: none).
  void AnswerEveryWrite(const uint8_t* bytes, size_t length);
  // Runs the port's receive handler, as the port would on arrival of bytes.
  void Notify();
  // Runs the channel's request timer callback, as the host would when it fires.
  void FireRequestTimer();

  qvkit::VirtualTimers clock;  // starting a timer only arms it: nothing fires it but the benchmark
  uint32_t writes = 0;
  uint32_t completions = 0;

  int16_t channel() const { return channel_; }

 private:
  friend intptr_t QV_CALL BenchService(int32_t code, intptr_t a, intptr_t b);
  friend int16_t QV_CALL BenchPortRead(int16_t, uint8_t*, int16_t*);
  friend int16_t QV_CALL BenchPortWrite(int16_t, const uint8_t*, int16_t);
  friend int16_t QV_CALL BenchPortSetReceiveHandler(int16_t, QvChannelCallback, int32_t, int32_t);

  QvChannelCallback receiveHandler_ = nullptr;
  const uint8_t* incoming_ = nullptr;
  size_t incomingLength_ = 0;
  const uint8_t* answer_ = nullptr;
  size_t answerLength_ = 0;
  int16_t channel_ = -1;
  std::unique_ptr<qvkit::ChannelMemory> memory_;
};

int32_t QV_CALL CountingCompletion(Dcb* dcb);

}  // namespace qvbench
