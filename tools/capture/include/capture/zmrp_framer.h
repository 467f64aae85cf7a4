// Cuts the bytes seen going one way on a ZMRP line into records: whole packets (with every leading
// zero seen before them, good or bad check byte), and runs of bytes that frame to nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture/zmrp_wire.h"

namespace qvcap {

// Which lengths a packet may have. A request of code 0x17 or 0x0F may carry one data byte more than
// its type byte codes; an answer with both 0x08 and 0x04 in its control byte always does. A passive
// tap does not know which way a packet goes: it tries both, the expected way first.
enum class FrameShape { Request, Answer, RequestFirst, AnswerFirst };

class ZmrpFramer {
 public:
  using Emit = std::function<void(RecordKind kind, const uint8_t* bytes, size_t length)>;

  // Idle zeros kept in front of a packet; older ones are dropped unrecorded.
  static constexpr size_t kMaxLeadingZeros = 32;
  // Bytes without a zero among them that are held before they are recorded as a framing error.
  static constexpr size_t kMaxJunk = 256;

  explicit ZmrpFramer(FrameShape shape) : shape_(shape) {}
  // The shape of the next packet; may be changed from inside `emit`.
  void SetShape(FrameShape shape) { shape_ = shape; }

  // Takes bytes as they came (one read or one write) and emits every record they complete. A packet
  // that could be a longer one still waits for more bytes unless the bytes end right after it.
  void Feed(const uint8_t* bytes, size_t length, const Emit& emit);
  // No more bytes will follow this run: emits what can still be framed, then the rest as a framing
  // error. Zeros alone are dropped.
  void Flush(const Emit& emit);
  bool Holding() const;

 private:
  enum class Step { Emitted, Wait };
  Step Next(bool final, const Emit& emit);
  size_t Candidates(uint8_t control, uint8_t type, int (&lengths)[3]) const;
  void EmitFront(RecordKind kind, size_t length, const Emit& emit);

  FrameShape shape_;
  std::vector<uint8_t> held_;
};

}  // namespace qvcap
