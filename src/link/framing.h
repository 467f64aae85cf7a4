// The receive framing: finding a packet at the front of received bytes and checking it. Inline, as
// it runs once for every packet on the line.
//
// On the wire: leading zeros (one or more accepted), address, control, type byte, data, check byte
// (XOR of address through the last data byte), trailing zero.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace qv {

struct TypeCode {
  uint8_t type;
  int16_t length;
};

// The length rule, in ascending order of length.
inline constexpr TypeCode kTypeCodes[] = {
    {7, 0},   {25, 2},  {30, 4},  {42, 6},  {45, 8},   {51, 10},  {52, 12},  {75, 14},
    {76, 16}, {82, 18}, {85, 20}, {97, 22}, {102, 26}, {120, 30}, {127, 32}, {128, 34},
};

// The length rule by type byte; 0 for every type outside it.
inline constexpr std::array<int8_t, 256> kLengthOfType = [] {
  std::array<int8_t, 256> lengths{};
  for (const TypeCode& code : kTypeCodes) lengths[code.type] = static_cast<int8_t>(code.length);
  return lengths;
}();

// Both set in an answer's control byte: one data byte more than the type byte codes.
inline constexpr uint8_t kExtraDataBits = 0x0C;
// Bytes of a received packet besides its data, from its last leading zero to its trailing zero.
inline constexpr int kReceivedEnvelope = 6;

// What the receive framing finds at the front of the bytes it is shown.
enum class FrameStatus : int32_t {
  NeedMore,   // no whole packet yet
  Good,       // a whole packet whose check byte holds
  BadCheck,   // a whole packet whose check byte does not
  OutOfStep,  // no leading zero, or no trailing zero where the type byte says
};

struct Frame {
  FrameStatus status;
  // Surplus leading zeros before the packet's last leading zero; they are done with, whatever the
  // status.
  int32_t start;
  // Data bytes of a whole packet (Good and BadCheck): the packet is dataLength + kReceivedEnvelope
  // bytes from bytes[start].
  int32_t dataLength;
};

// XOR of count bytes, eight at a time.
inline uint8_t XorOf(const uint8_t* bytes, int count) {
  uint64_t wide = 0;
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    wide ^= word;
  }
  const int rest = count - i;
  if (rest > 0 && count >= 8) {
    // The last eight bytes, less the ones already counted.
    uint64_t word;
    std::memcpy(&word, bytes + count - 8, sizeof word);
    const int counted = 8 * (8 - rest);
    wide ^= std::endian::native == std::endian::little ? word >> counted : word << counted;
  } else {
    for (; i < count; ++i) wide ^= bytes[i];
  }
  // Which lane a byte landed in does not matter to XOR.
  wide ^= wide >> 32;
  wide ^= wide >> 16;
  wide ^= wide >> 8;
  return static_cast<uint8_t>(wide);
}

// Frames the packet at the front of count received bytes. Reads nothing outside them.
inline Frame FindFrame(const uint8_t* bytes, int count) {
  Frame frame{FrameStatus::NeedMore, 0, 0};
  int zeros = 0;
  while (zeros < count && bytes[zeros] == 0) ++zeros;
  // A run of zeros shrinks to the one that leads the packet behind it.
  if (zeros >= 2 && zeros < count) frame.start = zeros - 1;
  const uint8_t* packet = bytes + frame.start;
  const int held = count - frame.start;
  if (held <= 0) return frame;
  if (packet[0] != 0) {
    frame.status = FrameStatus::OutOfStep;
    return frame;
  }
  if (held <= 5) return frame;
  int n = kLengthOfType[packet[3]];
  if ((packet[2] & kExtraDataBits) == kExtraDataBits) ++n;
  if (held < n + kReceivedEnvelope) return frame;
  frame.dataLength = n;
  if (packet[n + 5] != 0) {
    frame.status = FrameStatus::OutOfStep;
  } else {
    // The check byte makes the XOR of address through check zero.
    frame.status = XorOf(packet + 1, n + 4) == 0 ? FrameStatus::Good : FrameStatus::BadCheck;
  }
  return frame;
}

}  // namespace qv
