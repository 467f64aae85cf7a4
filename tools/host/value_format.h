// A completed read's host buffer as text, and a typed value as the request buffer carries it.
#pragma once
#include <cstdint>
#include <string>

#include "host.h"

namespace qvhost {

// Formats what a completed read left in the host buffer.
std::string FormatValue(const Request& request);
// Fills the request buffer from a typed value; false when it does not parse for the data type.
bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length);

}  // namespace qvhost
