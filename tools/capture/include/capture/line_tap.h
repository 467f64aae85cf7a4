// Where a tool's line bytes meet the capture: bytes seen on a channel go through a framer per
// direction, each record is written to the capture (when there is one) and its one-line summary
// handed to the tool (when it wants them).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "capture/pcapng_writer.h"
#include "capture/zmrp_decode.h"
#include "capture/zmrp_framer.h"

namespace qvcap {

struct SummaryLine {
  uint64_t microseconds;
  int channel;
  std::string text;
  const uint8_t* bytes;  // the record's bytes
  size_t length;
  Direction direction = Direction::ToUnit;
};

// "14:05:09.123" in local time.
std::string WallClockText(uint64_t microseconds);

class LineTap {
 public:
  using SummarySink = std::function<void(const SummaryLine& line)>;
  // Either may be empty: no capture, or no summaries.
  LineTap(PcapngWriter* writer, SummarySink summaries);
  void SetWriter(PcapngWriter* writer) { writer_ = writer; }

  // Bytes that went one known way on a channel (a port's write or read).
  void Seen(int channel, Direction direction, const uint8_t* bytes, size_t length);
  // Bytes of a passive tap, whose direction is guessed: a packet after a request is its answer when
  // it comes from the same address and is not the request again.
  void Sniffed(int channel, const uint8_t* bytes, size_t length);
  // The tap's line has been quiet for a while: what is held is all there is.
  void SniffQuiet(int channel);
  void BreakSent(int channel, int breakMs, int pauseMs);
  // Records whatever is still held, as a framing error.
  void FlushAll();

 private:
  struct ChannelState {
    ZmrpFramer toUnit{FrameShape::Request};
    ZmrpFramer toMaster{FrameShape::Answer};
    ZmrpFramer sniffed{FrameShape::RequestFirst};
    std::string outstandingRequest;  // the last request a passive tap saw, until its answer
  };
  ChannelState& StateOf(int channel);
  void Record(int channel, RecordKind kind, Direction direction, uint8_t flags, const uint8_t* bytes, size_t length);
  void RecordSniffed(int channel, RecordKind kind, const uint8_t* bytes, size_t length);

  PcapngWriter* writer_;
  SummarySink summaries_;
  Decoder decoder_;
  std::map<int, std::unique_ptr<ChannelState>> channels_;
};

// A record's bytes as upper-case hex pairs separated by blanks ("00 01 0C"), as the tools print them.
std::string HexBytes(const uint8_t* bytes, size_t length);

}  // namespace qvcap
