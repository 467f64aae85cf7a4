// The ZMRP envelope as a line observer sees it: leading zeros, address, control, type byte, data,
// check byte, trailing zero. The wire's codes and its type-byte table are the unit simulator's
// (unitsim/wire.h): one statement of the wire for the project's tools.
#pragma once
#include <cstddef>
#include <cstdint>

#include "unitsim/wire.h"

namespace qvcap {

enum class Direction : uint8_t { ToUnit = 0, ToMaster = 1 };
enum class RecordKind : uint8_t { Packet = 0, Break = 1, FramingError = 2 };

using qvsim::kAnswerLater;
using qvsim::kBroadcastAddress;
using qvsim::kCodeClock;
using qvsim::kCodeNormalise;
using qvsim::kCodeRead;
using qvsim::kCodeStatus;
using qvsim::kCodeWrite;
using qvsim::kDataPresent;
using qvsim::kEventNormaliseMark;
using qvsim::kEventOverflow;
using qvsim::kEventStamps;
using qvsim::kIntegerParameters;
using qvsim::kRealParameters;
using qvsim::kRefused;
using qvsim::kSetPointMark;
using qvsim::kStatusPresent;
using qvsim::kSystemMessageMark;
using qvsim::kToggleBit;
using qvsim::XorOf;

// Bytes around the data: address, control, type, check byte, trailing zero.
constexpr size_t kEnvelopeBytes = 5;

// Data length a type byte codes; 0 for every value outside the table.
inline int CodedLength(uint8_t type) { return qvsim::DataLengthForType(type); }
inline bool HasAnswerExtraByte(uint8_t control) { return qvsim::HasExtraByte(control); }
// Reads and writes with a coded length of 2 or more go out with one data byte more than coded.
bool MayBeExtendedRequest(uint8_t control, uint8_t type);

}  // namespace qvcap
