/*
 * Turns the bytes of each channel into timed records for the capture and the summaries. Bytes of
 * known direction go through Seen, which keeps one framer for each way; bytes of a passive tap go
 * through Sniffed and one framer, and RecordSniffed works out the direction from the request still
 * waiting for an answer. Both paths and BreakSent end in Record, which stamps the time and serves
 * the writer before the summary sink. Framers hold unfinished bytes between calls, so a tool has
 * to call FlushAll at the end to get the last of them recorded.
 */
#include "capture/line_tap.h"

#include <cstdio>
#include <ctime>

namespace qvcap {

std::string WallClockText(uint64_t microseconds) {
  const time_t seconds = static_cast<time_t>(microseconds / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The milliseconds are cut, not rounded: 999999 microseconds print as .999 and can't spill into
  // a fourth digit.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<unsigned>(microseconds % 1000000 / 1000));
  return text;
}

LineTap::LineTap(PcapngWriter* writer, SummarySink summaries) : writer_(writer), summaries_(std::move(summaries)) {}

LineTap::ChannelState& LineTap::StateOf(int channel) {
  // The map entry starts as a null pointer and is filled on first use. The state lives on the heap
  // and is not removed, so references to it hold while other channels are added.
  auto& state = channels_[channel];
  if (!state) state = std::make_unique<ChannelState>();
  return *state;
}

void LineTap::Seen(int channel, Direction direction, const uint8_t* bytes, size_t length) {
  ChannelState& state = StateOf(channel);
  ZmrpFramer& framer = direction == Direction::ToUnit ? state.toUnit : state.toMaster;
  ZmrpFramer& other = direction == Direction::ToUnit ? state.toMaster : state.toUnit;
  const Direction otherDirection = direction == Direction::ToUnit ? Direction::ToMaster : Direction::ToUnit;
  // The line has turned round: what the other side left unfinished stays unfinished.
  other.Flush([&](RecordKind kind, const uint8_t* held, size_t count) {
    Record(channel, kind, otherDirection, 0, held, count);
  });
  // The other side is flushed before this feed, so its leftover bytes stand in the capture ahead
  // of the bytes that followed them.
  framer.Feed(bytes, length, [&](RecordKind kind, const uint8_t* record, size_t count) {
    Record(channel, kind, direction, 0, record, count);
  });
}

void LineTap::Sniffed(int channel, const uint8_t* bytes, size_t length) {
  // The callback runs between records of one feed, so when a request and its answer arrive in one
  // read, the request has already set the shape by which the answer is cut.
  StateOf(channel).sniffed.Feed(bytes, length, [&](RecordKind kind, const uint8_t* record, size_t count) {
    RecordSniffed(channel, kind, record, count);
  });
}

void LineTap::SniffQuiet(int channel) {
  // A request still waiting for its answer is kept, so an answer that comes after the pause is
  // matched all the same.
  StateOf(channel).sniffed.Flush(
      [&](RecordKind kind, const uint8_t* record, size_t count) { RecordSniffed(channel, kind, record, count); });
}

void LineTap::RecordSniffed(int channel, RecordKind kind, const uint8_t* bytes, size_t length) {
  ChannelState& state = StateOf(channel);
  // This guess stands for bytes that frame to nothing: they count as the answer if a request is
  // waiting. They leave that request as it is.
  Direction direction = state.outstandingRequest.empty() ? Direction::ToUnit : Direction::ToMaster;
  Envelope packet;
  if (kind == RecordKind::Packet && ReadEnvelope(bytes, length, packet)) {
    // Leading zeros are left out, so a repeated request compares equal however many idle zeros
    // came before it, and the first byte is the address.
    const std::string body(reinterpret_cast<const char*>(bytes) + packet.leadingZeros, length - packet.leadingZeros);
    // After a request to address 5, different bytes with address 5 are its answer, the same bytes
    // are a repeat, and a packet with address 6 is a new request that takes its place.
    const bool answer = !state.outstandingRequest.empty() && body != state.outstandingRequest &&
                        packet.address == static_cast<uint8_t>(state.outstandingRequest[0]);
    direction = answer ? Direction::ToMaster : Direction::ToUnit;
    // A broadcast is not kept as waiting, so the next packet is taken for a request.
    if (answer || packet.address == kBroadcastAddress) {
      state.outstandingRequest.clear();
    } else {
      state.outstandingRequest = body;
    }
  }
  state.sniffed.SetShape(state.outstandingRequest.empty() ? FrameShape::RequestFirst : FrameShape::AnswerFirst);
  Record(channel, kind, direction, kDirectionGuessed, bytes, length);
}

void LineTap::BreakSent(int channel, int breakMs, int pauseMs) {
  // Times are held to what 16 bits can carry: -5 becomes 0 and 70000 becomes 65535. A break of 300
  // ms then goes out as 01 2C.
  auto clamp = [](int ms) { return static_cast<uint16_t>(ms < 0 ? 0 : ms > 0xFFFF ? 0xFFFF : ms); };
  const uint16_t breakTime = clamp(breakMs);
  const uint16_t pauseTime = clamp(pauseMs);
  const uint8_t bytes[4] = {static_cast<uint8_t>(breakTime >> 8), static_cast<uint8_t>(breakTime),
                            static_cast<uint8_t>(pauseTime >> 8), static_cast<uint8_t>(pauseTime)};
  StateOf(channel).toMaster.Flush([&](RecordKind kind, const uint8_t* held, size_t count) {
    Record(channel, kind, Direction::ToMaster, 0, held, count);
  });
  Record(channel, RecordKind::Break, Direction::ToUnit, 0, bytes, sizeof bytes);
}

void LineTap::FlushAll() {
  for (auto& [channel, state] : channels_) {
    // A lambda can't capture a structured binding before C++20, hence the plain copy.
    const int number = channel;
    state->toUnit.Flush([&](RecordKind kind, const uint8_t* held, size_t count) {
      Record(number, kind, Direction::ToUnit, 0, held, count);
    });
    state->toMaster.Flush([&](RecordKind kind, const uint8_t* held, size_t count) {
      Record(number, kind, Direction::ToMaster, 0, held, count);
    });
    state->sniffed.Flush(
        [&](RecordKind kind, const uint8_t* held, size_t count) { RecordSniffed(number, kind, held, count); });
  }
}

void LineTap::Record(int channel, RecordKind kind, Direction direction, uint8_t flags, const uint8_t* bytes,
                     size_t length) {
  CaptureRecord record;
  // This is the time the record was completed or flushed, not the time its first byte came.
  // Capture and summary share it.
  record.microseconds = WallClockMicroseconds();
  record.kind = kind;
  record.direction = direction;
  record.flags = flags;
  record.channel = static_cast<uint16_t>(channel);
  record.bytes = bytes;
  record.length = length;
  // The result is not looked at, so summaries go on after the capture has failed.
  if (writer_ != nullptr) writer_->Write(record);
  // The bytes belong to the caller, for a break to a local array in BreakSent, so a sink that
  // keeps the line must copy them.
  if (summaries_)
    summaries_({record.microseconds, channel, decoder_.Describe(channel, kind, direction, bytes, length), bytes, length,
                direction});
}

std::string HexBytes(const uint8_t* bytes, size_t length) {
  std::string text;
  // Room for a blank, two digits and the ending null.
  char digits[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace qvcap
