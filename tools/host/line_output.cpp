#include "line_output.h"

#include <algorithm>

namespace qvhost {

LineOutput::LineOutput(EventLoop& loop, Port& port)
    : loop_(loop), port_(port), timer_(loop.CreateTimer([this] { OnTimer(); })) {}

LineOutput::~LineOutput() {
  loop_.DeleteTimer(timer_);
  // With the timer deleted, nothing else would end a break still on the line.
  if (stage_ == Stage::Breaking) port_.SetBreak(false);
}

void LineOutput::Break(int breakMs, int pauseMs) {
  if (steps_.size() >= kQueuedBreaksLimit) return;
  steps_.push_back(Step{std::max(breakMs, 0), std::max(pauseMs, 0), std::move(spareBytes_)});
  spareBytes_.clear();
  if (steps_.size() == 1) StartFrontStep();
}

int LineOutput::Write(const uint8_t* bytes, int length) {
  if (port_.Fd() < 0 || port_.Gone() || length < 0) return 0;
  if (steps_.empty()) return port_.Write(bytes, length);
  if (heldBytes_ + static_cast<size_t>(length) > kHeldBytesLimit) return 0;
  // Bytes join the newest step, so they follow every break already queued.
  std::vector<uint8_t>& held = steps_.back().bytes;
  held.insert(held.end(), bytes, bytes + length);
  heldBytes_ += static_cast<size_t>(length);
  return length;
}

uint64_t LineOutput::ReleaseAtMs() const {
  const uint64_t now = loop_.NowMs();
  if (steps_.empty()) return now;
  uint64_t at = std::max(stageEndsAt_, now);
  // With now at 1000, a break ending at 1100, its pause of 50 and a second step of 100 + 20 give
  // 1270.
  if (stage_ == Stage::Breaking) at += static_cast<uint64_t>(steps_.front().pauseMs);
  for (size_t i = 1; i < steps_.size(); ++i) at += static_cast<uint64_t>(steps_[i].breakMs + steps_[i].pauseMs);
  return at;
}

void LineOutput::StartFrontStep() {
  const Step& step = steps_.front();
  port_.TapBreak(step.breakMs, step.pauseMs);
  if (step.breakMs > 0) {
    port_.SetBreak(true);
    stage_ = Stage::Breaking;
    stageEndsAt_ = loop_.NowMs() + static_cast<uint64_t>(step.breakMs);
    loop_.StartTimer(timer_, static_cast<uint32_t>(step.breakMs));
  } else {
    stage_ = Stage::Pausing;
    stageEndsAt_ = loop_.NowMs() + static_cast<uint64_t>(step.pauseMs);
    loop_.StartTimer(timer_, static_cast<uint32_t>(step.pauseMs));
  }
}

void LineOutput::OnTimer() {
  if (steps_.empty()) return;
  if (stage_ == Stage::Breaking) {
    // The pause counts from the end of the break, however late the loop came to it.
    port_.SetBreak(false);
    stage_ = Stage::Pausing;
    stageEndsAt_ += static_cast<uint64_t>(steps_.front().pauseMs);
    const uint64_t now = loop_.NowMs();
    // A break due to end at 1000 with a pause of 50, handled at 1020, leaves 30 ms to wait.
    loop_.StartTimer(timer_, static_cast<uint32_t>(stageEndsAt_ > now ? stageEndsAt_ - now : 0));
    return;
  }
  SendFrontStep();
}

// Bytes that the line no longer takes are lost here; the driver, told they went out, finds no
// answer and handles it as a missed exchange.
void LineOutput::SendFrontStep() {
  Step step = std::move(steps_.front());
  steps_.pop_front();
  heldBytes_ -= step.bytes.size();
  stage_ = Stage::Waiting;
  if (!step.bytes.empty()) port_.Write(step.bytes.data(), static_cast<int>(step.bytes.size()));
  // The next break's bytes go where these were, so a busy line does not allocate for every request.
  step.bytes.clear();
  spareBytes_ = std::move(step.bytes);
  if (!steps_.empty()) StartFrontStep();
}

}  // namespace qvhost
