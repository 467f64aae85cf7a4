// The driver's error codes as the host shows them: each with its name and a one-line meaning.
#pragma once
#include <cstdint>
#include <string>

namespace qvhost {

struct DriverErrorInfo {
  int32_t code;
  const char* name;     // the host's name, or the driver's own for its numbers
  const char* meaning;  // lower case, a few words
};

// Null for a code the table does not know.
const DriverErrorInfo* FindDriverError(int32_t code);
// "NO_ERROR", "DRIVER_UNIT_OFFLINE", ...; "UNKNOWN" for a code the table does not know.
const char* DriverErrorName(int32_t code);
// "23 unit off line"; "4711 unknown code" for a code the table does not know.
std::string DriverErrorText(int32_t code);
// The codes that mean no answer came.
bool IsNoAnswer(int32_t code);

}  // namespace qvhost
