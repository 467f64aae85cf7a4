// Output that never makes the loop wait for its reader: records are held in a buffer of fixed size
// and written as the descriptor takes them without blocking. A record that does not fit while the
// reader is behind is dropped whole, and counted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_loop.h"

namespace qvcmd {

class BoundedOutput {
 public:
  // Lines: records end in '\n' and a write ends at a line's end where it can, so that two outputs
  // on one pipe (standard output and error into one reader) do not cut into each other's lines.
  enum class Records { Lines, Blocks };
  static constexpr uint32_t kDrainMs = 10;  // how soon what is held is tried again

  BoundedOutput(qvhost::EventLoop& loop, int fd, size_t capacity, Records records);
  ~BoundedOutput();
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;

  // Holds the record, or drops it whole when it does not fit; then writes what the reader takes now.
  void Add(const char* data, size_t length);
  void Add(const std::string& record) { Add(record.data(), record.size()); }
  // Writes what the descriptor takes now, without waiting.
  void Drain();
  // At the end: waits at most ms for the reader to take what is held.
  void Finish(uint32_t ms);
  // The reader has gone (or the descriptor failed): nothing more is written.
  bool Failed() const { return failed_; }
  size_t Held() const { return held_.size() - start_; }
  uint64_t DroppedRecords() const { return droppedRecords_; }
  uint64_t DroppedBytes() const { return droppedBytes_; }
  // Records dropped since the last call (and so not yet said).
  uint64_t TakeNewlyDropped();

 private:
  // One write of what the descriptor takes at once; false when it takes nothing now.
  bool WriteSome();
  qvhost::EventLoop& loop_;
  int fd_;
  bool mayBlock_;  // a pipe, FIFO or socket: a full one would make a write wait
  size_t capacity_;
  Records records_;
  std::vector<char> held_;  // what is held starts at start_
  size_t start_ = 0;
  int timer_;
  bool failed_ = false;
  uint64_t droppedRecords_ = 0, droppedBytes_ = 0, droppedSaid_ = 0;
};

}  // namespace qvcmd
