// The three-digit groups of the host's parameter and program texts ("012345..."): each group one
// byte, a character that is not a digit counting as 0.
#pragma once
#include <cstdint>

namespace qv::text {

// Characters of one group.
constexpr int kDigitGroup = 3;

// The byte of the group at p (three characters, which the caller has).
uint8_t ParseDecimal3(const char* p);

// Writes count bytes as groups at out (kDigitGroup * count characters, which the caller has room
// for, and a NUL). Returns the characters written before the NUL.
int FormatDecimal3Groups(const uint8_t* bytes, int count, char* out);

}  // namespace qv::text
