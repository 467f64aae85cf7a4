// "00 02 17" style text of bytes (upper-case hex, blank separated) and back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvkit {

std::string Hex(const uint8_t* bytes, size_t length);
std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& text);

}  // namespace qvkit
