// The line tap and the capture decoder on untrusted line bytes, as `sniff`, `run --capture` and the
// simulator's captures take them. The input is a run of steps: a step's first byte says what it does
// (its top two bits) and how many of the bytes after it it takes (its low six bits, 0 to 63): bytes a
// port wrote, bytes a port read, bytes a passive tap heard, or (top bits 3) a quiet line, a break, a
// flush of all that is held, or a record handed straight to the decoder. The byte before the steps
// picks the channel numbers used, so that several channels' framers and requests mix.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/line_tap.h"
#include "capture/zmrp_decode.h"

namespace {

// Reads every byte the tap hands on, so that a record pointing outside its bytes is found.
size_t g_seen = 0;
void Touch(const qvcap::SummaryLine& line) {
  g_seen += line.text.size();
  for (size_t i = 0; i < line.length; ++i) g_seen += line.bytes[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int channels = 1 + data[0] % 4;
  qvcap::LineTap tap(nullptr, Touch);
  qvcap::Decoder decoder;
  size_t at = 1;
  int step = 0;
  while (at < size) {
    const uint8_t head = data[at++];
    const size_t length = std::min<size_t>(head & 0x3F, size - at);
    const uint8_t* bytes = data + at;
    at += length;
    const int channel = step++ % channels;
    switch (head >> 6) {
      case 0:
        tap.Seen(channel, qvcap::Direction::ToUnit, bytes, length);
        break;
      case 1:
        tap.Seen(channel, qvcap::Direction::ToMaster, bytes, length);
        break;
      case 2:
        tap.Sniffed(channel, bytes, length);
        break;
      default:
        switch (length % 4) {
          case 0:
            tap.SniffQuiet(channel);
            break;
          case 1:
            tap.BreakSent(channel, length > 0 ? bytes[0] : 0, length > 1 ? bytes[1] : 0);
            break;
          case 2:
            tap.FlushAll();
            break;
          default: {
            const auto kind = static_cast<qvcap::RecordKind>(length > 0 ? bytes[0] % 3 : 0);
            const auto direction = static_cast<qvcap::Direction>(length > 1 ? bytes[1] % 2 : 0);
            g_seen += decoder.Describe(channel, kind, direction, bytes, length).size();
            break;
          }
        }
        break;
    }
  }
  tap.FlushAll();
  return 0;
}
