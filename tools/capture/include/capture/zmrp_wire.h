// The ZMRP envelope as a line observer sees it: leading zeros, address, control, type byte, data,
// check byte, trailing zero. The wire's codes and its type-byte table are the tools' one statement
// of the wire (wire/zmrp.h), which the simulator speaks too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/zmrp.h"

namespace qvcap {

enum class Direction : uint8_t { ToUnit = 0, ToMaster = 1 };
enum class RecordKind : uint8_t { Packet = 0, Break = 1, FramingError = 2 };

using qvwire::kAnswerLater;
using qvwire::kBroadcastAddress;
using qvwire::kCodeClock;
using qvwire::kCodeNormalise;
using qvwire::kCodeRead;
using qvwire::kCodeStatus;
using qvwire::kCodeWrite;
using qvwire::kDataPresent;
using qvwire::kEventNormaliseMark;
using qvwire::kEventOverflow;
using qvwire::kEventStamps;
using qvwire::kIntegerParameters;
using qvwire::kRealParameters;
using qvwire::kRefused;
using qvwire::kSetPointMark;
using qvwire::kStatusPresent;
using qvwire::kSystemMessageMark;
using qvwire::kToggleBit;
using qvwire::XorOf;

// Bytes around the data: address, control, type, check byte, trailing zero.
constexpr size_t kEnvelopeBytes = 5;

// Data length a type byte codes; 0 for every value outside the table.
inline int CodedLength(uint8_t type) { return qvwire::DataLengthForType(type); }
inline bool HasAnswerExtraByte(uint8_t control) { return qvwire::HasExtraByte(control); }
// Reads and writes with a coded length of 2 or more go out with one data byte more than coded.
bool MayBeExtendedRequest(uint8_t control, uint8_t type);

}  // namespace qvcap
