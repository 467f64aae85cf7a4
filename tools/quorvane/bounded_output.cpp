/*
 * Buffers records and writes them out from Add, from a retry timer on the event loop and, at the
 * end, from Finish. All three go through Drain, which repeats WriteSome until the buffer is empty
 * or the descriptor takes no more, and then arms the timer if something is left. A failed
 * descriptor is final: what is held is discarded and later records are ignored.
 */
#include "bounded_output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qvcmd {

BoundedOutput::BoundedOutput(qvhost::EventLoop& loop, int fd, size_t capacity, Records records)
    : loop_(loop), fd_(fd), capacity_(capacity), records_(records), timer_(loop.CreateTimer([this] { Drain(); })) {
  struct stat info {};
  mayBlock_ = fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
  held_.reserve(capacity);
}

BoundedOutput::~BoundedOutput() { loop_.DeleteTimer(timer_); }

void BoundedOutput::Add(const char* data, size_t length) {
  if (failed_ || length == 0) return;
  if (Held() + length > capacity_) {
    ++droppedRecords_;
    droppedBytes_ += length;
    return;
  }
  // With capacity 100, 90 bytes in held_ and start_ at 60, a record of 30 fits only after the 60
  // written bytes are removed.
  if (held_.size() + length > capacity_) {  // room only once what was written is moved out
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  held_.insert(held_.end(), data, data + length);
  Drain();
}

uint64_t BoundedOutput::TakeNewlyDropped() {
  const uint64_t fresh = droppedRecords_ - droppedSaid_;
  droppedSaid_ = droppedRecords_;
  return fresh;
}

bool BoundedOutput::WriteSome() {
  size_t length = Held();
  const char* from = held_.data() + start_;
  if (mayBlock_) {
    pollfd ready{fd_, POLLOUT, 0};
    if (poll(&ready, 1, 0) <= 0) return false;
    if ((ready.revents & POLLOUT) == 0) {
      if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) failed_ = true;
      return false;
    }
    // A ready pipe takes PIPE_BUF bytes without waiting (a ready socket takes more).
    if (length > PIPE_BUF) {
      length = PIPE_BUF;
      if (records_ == Records::Lines) {
        // Cuts the write after the last whole line in reach; a line longer than PIPE_BUF is
        // written in pieces.
        const void* lastEnd = memrchr(from, '\n', length);
        if (lastEnd != nullptr) length = static_cast<size_t>(static_cast<const char*>(lastEnd) - from) + 1;
      }
    }
  }
  const ssize_t put = write(fd_, from, length);
  if (put < 0) {
    // An interrupted or refused write is tried again later; any other error ends the output.
    if (errno != EINTR && errno != EAGAIN) failed_ = true;
    return false;
  }
  start_ += static_cast<size_t>(put);
  if (start_ == held_.size()) {
    held_.clear();
    start_ = 0;
  }
  return put > 0;
}

void BoundedOutput::Drain() {
  while (!failed_ && Held() > 0 && WriteSome()) {
  }
  // Nothing stays held after a failure, so the timer below is not armed again.
  if (failed_) {
    held_.clear();
    start_ = 0;
  }
  if (Held() > 0 && !loop_.TimerArmed(timer_)) loop_.StartTimer(timer_, kDrainMs);
}

void BoundedOutput::Finish(uint32_t ms) {
  const uint64_t end = loop_.NowMs() + ms;
  Drain();
  while (!failed_ && Held() > 0 && loop_.NowMs() < end) {
    pollfd ready{fd_, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(end - loop_.NowMs()));
    Drain();
  }
}

}  // namespace qvcmd
