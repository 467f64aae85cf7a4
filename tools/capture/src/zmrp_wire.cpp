/*
 * Masks off the top control bit, then requires a read or write code with a coded length of at
 * least 2.
 */
#include "capture/zmrp_wire.h"

namespace qvcap {

bool MayBeExtendedRequest(uint8_t control, uint8_t type) {
  const uint8_t code = control & 0x7F;
  return (code == kCodeRead || code == kCodeWrite) && CodedLength(type) >= 2;
}

}  // namespace qvcap
