// The three-digit groups of the host's parameter and program texts ("012345..."): each group one
// byte, a character that is not a digit counting as 0.
#pragma once
#include <cstdint>

namespace qv::text {

// The byte of the group at p (three characters, which the caller has).
uint8_t ParseDecimal3(const char* p);

}  // namespace qv::text
