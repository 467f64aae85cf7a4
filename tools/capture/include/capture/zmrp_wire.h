// The ZMRP envelope as a line observer sees it: leading zeros, address, control, type byte, data,
// check byte, trailing zero. This is the capture tools' own reading of the wire.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qvcap {

enum class Direction : uint8_t { ToUnit = 0, ToMaster = 1 };
enum class RecordKind : uint8_t { Packet = 0, Break = 1, FramingError = 2 };

constexpr uint8_t kBroadcastAddress = 255;

// Request command codes (control bits 0..6) and the alternating bit.
constexpr uint8_t kCodeNormalise = 0x03;
constexpr uint8_t kCodeStatus = 0x05;
constexpr uint8_t kCodeClock = 0x0D;
constexpr uint8_t kCodeWrite = 0x0F;
constexpr uint8_t kCodeRead = 0x17;
constexpr uint8_t kToggleBit = 0x80;

// Answer control bits.
constexpr uint8_t kDataPresent = 0x0C;  // both: data present, one byte more than the type codes
constexpr uint8_t kStatusPresent = 0x04;
constexpr uint8_t kAnswerLater = 0x10;
constexpr uint8_t kRefused = 0x30;      // both
constexpr uint8_t kEventStamps = 0x40;
constexpr uint8_t kEventOverflow = 0x80;

// Markers in data byte 1.
constexpr uint8_t kEventNormaliseMark = 0xFA;
constexpr uint8_t kSetPointMark = 0xFB;
constexpr uint8_t kRealParameters = 0xFC;
constexpr uint8_t kIntegerParameters = 0xFD;
constexpr uint8_t kSystemMessageMark = 0xFE;

// Bytes around the data: address, control, type, check byte, trailing zero.
constexpr size_t kEnvelopeBytes = 5;

// Data length a type byte codes; 0 for every value outside the table.
int CodedLength(uint8_t type);
bool HasAnswerExtraByte(uint8_t control);
// Reads and writes with a coded length of 2 or more go out with one data byte more than coded.
bool MayBeExtendedRequest(uint8_t control, uint8_t type);
uint8_t XorOf(const uint8_t* bytes, size_t length);

}  // namespace qvcap
