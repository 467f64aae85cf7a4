#include "capture/zmrp_wire.h"

namespace qvcap {
namespace {

struct TypeCode {
  uint8_t type;
  uint8_t length;
};

constexpr TypeCode kTypeCodes[] = {{7, 0},   {25, 2},  {30, 4},  {42, 6},   {45, 8},   {51, 10},
                                   {52, 12}, {75, 14}, {76, 16}, {82, 18},  {85, 20},  {97, 22},
                                   {102, 26}, {120, 30}, {127, 32}, {128, 34}};

}  // namespace

int CodedLength(uint8_t type) {
  for (const TypeCode& code : kTypeCodes) {
    if (code.type == type) return code.length;
  }
  return 0;
}

bool HasAnswerExtraByte(uint8_t control) { return (control & kDataPresent) == kDataPresent; }

bool MayBeExtendedRequest(uint8_t control, uint8_t type) {
  const uint8_t code = control & 0x7F;
  return (code == kCodeRead || code == kCodeWrite) && CodedLength(type) >= 2;
}

uint8_t XorOf(const uint8_t* bytes, size_t length) {
  uint8_t check = 0;
  for (size_t i = 0; i < length; ++i) check ^= bytes[i];
  return check;
}

}  // namespace qvcap
