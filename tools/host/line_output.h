// What the driver writes to a port after a break: the break and the pause before the bytes are
// timed on the event loop, and the bytes wait in a queue until both have passed, so the driver's
// call returns at once and the loop serves every other line meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "event_loop.h"
#include "ports.h"

namespace qvhost {

class LineOutput {
 public:
  // Bytes held at most, over every queued break; a write beyond them is refused.
  static constexpr size_t kHeldBytesLimit = 16384;
  // Breaks queued at most; a break asked beyond them is left out (its bytes follow the last one).
  static constexpr size_t kQueuedBreaksLimit = 64;

  LineOutput(EventLoop& loop, Port& port);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // A break of breakMs, then a pause of pauseMs, before the bytes written next.
  void Break(int breakMs, int pauseMs);
  // Writes at once when nothing is held, else queues the bytes behind the break. Returns the count
  // taken: all of them, or what the port took, or 0 when the line is gone or the queue is full.
  int Write(const uint8_t* bytes, int length);

  bool Holding() const { return !steps_.empty(); }
  // Loop time at which everything queued will have gone out (NowMs when nothing is held).
  uint64_t ReleaseAtMs() const;

 private:
  enum class Stage { Waiting, Breaking, Pausing };
  struct Step {
    int breakMs;
    int pauseMs;
    std::vector<uint8_t> bytes;
  };
  void StartFrontStep();
  void OnTimer();
  void SendFrontStep();
  EventLoop& loop_;
  Port& port_;
  int timer_;
  std::deque<Step> steps_;
  std::vector<uint8_t> spareBytes_;  // empty, with the storage of the last step sent
  Stage stage_ = Stage::Waiting;
  uint64_t stageEndsAt_ = 0;
  size_t heldBytes_ = 0;
};

}  // namespace qvhost
