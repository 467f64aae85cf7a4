#include "capture/zmrp_framer.h"

#include <algorithm>

namespace qvcap {

bool ZmrpFramer::Holding() const {
  return std::any_of(held_.begin(), held_.end(), [](uint8_t byte) { return byte != 0; });
}

void ZmrpFramer::Feed(const uint8_t* bytes, size_t length, const Emit& emit) {
  held_.insert(held_.end(), bytes, bytes + length);
  while (Next(false, emit) == Step::Emitted) {
  }
}

void ZmrpFramer::Flush(const Emit& emit) {
  while (Next(true, emit) == Step::Emitted) {
  }
  if (Holding()) EmitFront(RecordKind::FramingError, held_.size(), emit);
  held_.clear();
}

size_t ZmrpFramer::Candidates(uint8_t control, uint8_t type, int (&lengths)[3]) const {
  const int coded = CodedLength(type);
  const int asRequest = MayBeExtendedRequest(control, type) ? coded + 1 : coded;
  const int asAnswer = HasAnswerExtraByte(control) ? coded + 1 : coded;
  size_t count = 0;
  auto add = [&](int length) {
    if (std::find(lengths, lengths + count, length) == lengths + count) lengths[count++] = length;
  };
  switch (shape_) {
    case FrameShape::Request:
      add(asRequest);
      break;
    case FrameShape::Answer:
      add(asAnswer);
      break;
    case FrameShape::RequestFirst:
      add(asRequest);
      add(asAnswer);
      break;
    case FrameShape::AnswerFirst:
      add(asAnswer);
      add(asRequest);
      break;
  }
  // A program packet may use a read or write code without the extra byte.
  add(coded);
  return count;
}

void ZmrpFramer::EmitFront(RecordKind kind, size_t length, const Emit& emit) {
  length = std::min(length, held_.size());
  // Copied out first: emit may feed this framer's owner, never this framer, but the bytes must not
  // move while it runs.
  std::vector<uint8_t> record(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
  emit(kind, record.data(), record.size());
}

ZmrpFramer::Step ZmrpFramer::Next(bool final, const Emit& emit) {
  if (held_.empty()) return Step::Wait;
  if (held_[0] != 0) {
    // Out of step: everything up to the next zero frames to nothing.
    const auto zero = std::find(held_.begin(), held_.end(), uint8_t{0});
    if (zero == held_.end() && held_.size() < kMaxJunk && !final) return Step::Wait;
    EmitFront(RecordKind::FramingError, static_cast<size_t>(zero - held_.begin()), emit);
    return Step::Emitted;
  }
  size_t zeros =
      static_cast<size_t>(std::find_if(held_.begin(), held_.end(), [](uint8_t b) { return b != 0; }) - held_.begin());
  if (zeros > kMaxLeadingZeros) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(zeros - kMaxLeadingZeros));
    zeros = kMaxLeadingZeros;
  }
  if (zeros == held_.size() || held_.size() < zeros + 3) return Step::Wait;
  const uint8_t control = held_[zeros + 1];
  const uint8_t type = held_[zeros + 2];
  int lengths[3];
  const size_t count = Candidates(control, type, lengths);
  auto totalOf = [&](int dataLength) { return zeros + 3 + static_cast<size_t>(dataLength) + 2; };
  bool waitingForLonger = false;
  for (size_t i = 0; i < count; ++i) {
    const size_t total = totalOf(lengths[i]);
    if (held_.size() < total) {
      waitingForLonger = !final;
      continue;
    }
    const bool good = held_[total - 1] == 0 && XorOf(held_.data() + zeros, total - 1 - zeros) == 0;
    if (!good) continue;
    // A longer reading that may yet complete wins, unless the bytes stop right here.
    if (waitingForLonger && held_.size() != total) return Step::Wait;
    EmitFront(RecordKind::Packet, total, emit);
    return Step::Emitted;
  }
  if (waitingForLonger) return Step::Wait;
  // Every reading is complete and none checks good: one with its trailing zero is a packet with a bad
  // check byte; without one, the bytes of the expected reading frame to nothing.
  for (size_t i = 0; i < count; ++i) {
    const size_t total = totalOf(lengths[i]);
    if (held_.size() >= total && held_[total - 1] == 0) {
      EmitFront(RecordKind::Packet, total, emit);
      return Step::Emitted;
    }
  }
  if (held_.size() < totalOf(lengths[0])) return Step::Wait;  // only when final: Flush takes the rest
  EmitFront(RecordKind::FramingError, totalOf(lengths[0]), emit);
  return Step::Emitted;
}

}  // namespace qvcap
