/*
 * Carries bytes between a master and the simulator at the pace of a serial line. Each direction
 * stamps every byte with the time it has fully passed and releases bytes in pieces of up to the
 * packing size. Pump moves due pieces into the simulator, puts its answers on the way back and
 * returns what has reached each end.
 */
#include "unitsim/paced_line.h"

#include <algorithm>

namespace qvsim {

uint64_t WireDirection::EndOf(uint64_t startNs, uint64_t count) const {
  if (baud_ == 0) return startNs;
  // Rounded up to a whole nanosecond: 10 bits at 9600 baud take 1041667 ns.
  return startNs + (count * kBitsPerByte * 1000000000u + baud_ - 1) / baud_;
}

void WireDirection::Put(const uint8_t* bytes, size_t length, uint64_t nowNs) {
  if (length == 0) return;
  // Bytes that follow the last one without a gap carry on its run, so the times stay exact.
  const uint64_t lineFreeNs = runBytes_ == 0 ? 0 : EndOf(runStartNs_, runBytes_);
  if (runBytes_ == 0 || nowNs > lineFreeNs) {
    runStartNs_ = nowNs;
    runBytes_ = 0;
  } else if (!held_.empty()) {
    // The byte that was last no longer ends its run, so one piece may span both calls.
    held_.back().endsRun = false;
  }
  for (size_t i = 0; i < length; ++i) {
    ++runBytes_;
    held_.push_back(Held{EndOf(runStartNs_, runBytes_), bytes[i], i + 1 == length});
  }
}

size_t WireDirection::NextPieceSize() const {
  if (held_.empty()) return 0;
  const size_t most = std::min<size_t>(std::max<uint32_t>(packing_, 1), held_.size());
  size_t size = 1;
  while (size < most && !held_[size - 1].endsRun) ++size;
  return size;
}

Bytes WireDirection::Take(uint64_t nowNs) {
  Bytes out;
  // A piece comes out only once its last byte is due; its earlier bytes wait for it.
  for (size_t piece = NextPieceSize(); piece > 0 && held_[piece - 1].dueNs <= nowNs; piece = NextPieceSize()) {
    for (size_t i = 0; i < piece; ++i) {
      out.push_back(held_.front().byte);
      held_.pop_front();
    }
  }
  return out;
}

std::optional<uint64_t> WireDirection::NextDueNs() const {
  const size_t piece = NextPieceSize();
  if (piece == 0) return std::nullopt;
  return held_[piece - 1].dueNs;
}

size_t PacedLine::FromMaster(const uint8_t* bytes, size_t length, uint64_t nowNs) {
  const size_t taken = std::min(length, RoomFromMaster());
  toUnits_.Put(bytes, taken, nowNs);
  return taken;
}

PacedLine::Step PacedLine::Pump(uint64_t nowNs) {
  Step step;
  step.arrived = toUnits_.Take(nowNs);
  // Feeding before TakeOutput lets an answer without delay start back in this same pump.
  if (!step.arrived.empty()) sim_.Feed(step.arrived, Ms(nowNs));
  const Bytes answers = sim_.TakeOutput(Ms(nowNs));
  toMaster_.Put(answers.data(), answers.size(), nowNs);
  step.sent = toMaster_.Take(nowNs);
  return step;
}

std::optional<uint64_t> PacedLine::NextDueNs() const {
  const std::optional<uint64_t> in = toUnits_.NextDueNs();
  const std::optional<uint64_t> out = toMaster_.NextDueNs();
  if (in && out) return std::min(*in, *out);
  return in ? in : out;
}

}  // namespace qvsim
