// The ZMRP envelope as the tools see it: leading zeros, address, control, type byte, data, check byte,
// trailing zero. The type byte codes the data length; an answer whose control byte has both 0x08 and
// 0x04 carries one data byte more than its type byte codes. The simulator speaks it and the captures
// read it; neither needs the other for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvwire {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBroadcastAddress = 255;
constexpr int kWordCount = 250;

// Command codes (control byte bits 0..6 of a request).
constexpr uint8_t kCodeNormalise = 0x03;
constexpr uint8_t kCodeStatus = 0x05;
constexpr uint8_t kCodeClock = 0x0D;
constexpr uint8_t kCodeWrite = 0x0F;
constexpr uint8_t kCodeRead = 0x17;
constexpr uint8_t kCodeProgramWrite = 0x23;
constexpr uint8_t kToggleBit = 0x80;

// Answer control bits.
constexpr uint8_t kDataPresent = 0x0C;  // both bits: data present, one byte more than coded
constexpr uint8_t kStatusPresent = 0x04;
constexpr uint8_t kAnswerLater = 0x10;
constexpr uint8_t kRefused = 0x30;
constexpr uint8_t kEventStamps = 0x40;
constexpr uint8_t kEventOverflow = 0x80;

// Markers in byte 1 of request data and event entries.
constexpr uint8_t kEventNormaliseMark = 0xFA;
constexpr uint8_t kSetPointMark = 0xFB;
constexpr uint8_t kRealParameters = 0xFC;
constexpr uint8_t kIntegerParameters = 0xFD;
constexpr uint8_t kSystemMessageMark = 0xFE;

// Longest data a type byte codes, and the longest data of any packet (with the extra byte).
constexpr int kMaxCodedData = 34;
constexpr int kMaxData = kMaxCodedData + 1;

// Data length coded by a type byte; 0 for every value outside the table.
int DataLengthForType(uint8_t type);
// Type byte that codes exactly `length` data bytes, or -1 when no type byte does.
int TypeForExactLength(int length);
// Smallest codable length that holds `length` bytes, or -1 above the table.
int CodableLengthAtLeast(int length);

bool HasExtraByte(uint8_t answerControl);

// XOR of a run of bytes.
uint8_t XorOf(const uint8_t* bytes, size_t length);

// One answer before framing.
struct Answer {
  uint8_t control = 0;
  Bytes data;
};

// Frames an answer: `leadingZeros` zero bytes, address, control, type byte, data padded with zeros up
// to a length the type byte can code (plus the extra byte for 0x0C answers), check byte, trailing
// zero. Data beyond the longest codable length is cut off.
Bytes FrameAnswer(uint8_t address, const Answer& answer, int leadingZeros);
// The same into `packet`, whose storage is kept.
void FrameAnswer(uint8_t address, const Answer& answer, int leadingZeros, Bytes& packet);

}  // namespace qvwire
