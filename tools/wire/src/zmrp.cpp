/*
 * Turns an answer into a framed packet, with a fixed table tying type bytes to data lengths.
 * Framing rounds the data up to a length in the table, looks up that length's type byte, then pads
 * and adds the check byte. The lookups share only the constant table, so no call depends on an
 * earlier one.
 */
#include "wire/zmrp.h"

#include <algorithm>
#include <array>

namespace qvwire {
namespace {

struct TypeCode {
  uint8_t type;
  uint8_t length;
};

// Must stay sorted by length, because CodableLengthAtLeast returns the first entry that is long
// enough.
constexpr std::array<TypeCode, 16> kTypeCodes = {{{7, 0},
                                                  {25, 2},
                                                  {30, 4},
                                                  {42, 6},
                                                  {45, 8},
                                                  {51, 10},
                                                  {52, 12},
                                                  {75, 14},
                                                  {76, 16},
                                                  {82, 18},
                                                  {85, 20},
                                                  {97, 22},
                                                  {102, 26},
                                                  {120, 30},
                                                  {127, 32},
                                                  {128, 34}}};

}  // namespace

// A result of 0 is ambiguous: type 7 codes no data, and unknown types give 0 too.
int DataLengthForType(uint8_t type) {
  for (const TypeCode& code : kTypeCodes) {
    if (code.type == type) return code.length;
  }
  return 0;
}

int TypeForExactLength(int length) {
  for (const TypeCode& code : kTypeCodes) {
    if (code.length == length) return code.type;
  }
  return -1;
}

int CodableLengthAtLeast(int length) {
  for (const TypeCode& code : kTypeCodes) {
    if (code.length >= length) return code.length;
  }
  return -1;
}

bool HasExtraByte(uint8_t answerControl) { return (answerControl & kDataPresent) == kDataPresent; }

uint8_t XorOf(const uint8_t* bytes, size_t length) {
  uint8_t check = 0;
  for (size_t i = 0; i < length; ++i) check ^= bytes[i];
  return check;
}

Bytes FrameAnswer(uint8_t address, const Answer& answer, int leadingZeros) {
  Bytes packet;
  FrameAnswer(address, answer, leadingZeros, packet);
  return packet;
}

void FrameAnswer(uint8_t address, const Answer& answer, int leadingZeros, Bytes& packet) {
  const int extra = HasExtraByte(answer.control) ? 1 : 0;
  const int wanted = std::min(static_cast<int>(answer.data.size()), kMaxCodedData + extra);
  // The extra byte is left out of the lookup: 6 data bytes with control 0x0C look up 5, get 6 and
  // make 7 data bytes, the last a zero. The cap above keeps the lookup within 34, so it can't
  // return -1.
  const int coded = CodableLengthAtLeast(std::max(0, wanted - extra));
  const int dataLength = coded + extra;

  const size_t start = static_cast<size_t>(std::max(1, leadingZeros));
  packet.reserve(start + 3 + static_cast<size_t>(dataLength) + 2);
  // Overwrites the packet before the data is copied, so it must not be the answer's own data
  // vector.
  packet.assign(start, 0x00);
  packet.push_back(address);
  packet.push_back(answer.control);
  packet.push_back(static_cast<uint8_t>(TypeForExactLength(coded)));
  packet.insert(packet.end(), answer.data.begin(), answer.data.begin() + wanted);
  packet.resize(start + 3 + static_cast<size_t>(dataLength), 0x00);
  // Covers address through padding, so it must follow the resize.
  packet.push_back(XorOf(packet.data() + start, packet.size() - start));
  packet.push_back(0x00);
}

}  // namespace qvwire
