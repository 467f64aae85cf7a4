// UTF-8 as names and JSON need it: what a broker, a terminal and a JSON reader all take.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvhost {

// The length of the well-formed UTF-8 sequence at text[at] (1 to 4), or 0 when the bytes there are
// not one (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t Utf8SequenceLength(const std::string& text, size_t at);
// The code point of the well-formed sequence of length bytes at text[at].
uint32_t Utf8CodePoint(const std::string& text, size_t at, size_t length);
// True when text is well-formed UTF-8 holding no control character (C0, DEL or C1).
bool PrintableUtf8(const std::string& text);
// Text for a message: what PrintableUtf8 would refuse shown as \xNN.
std::string VisibleText(const std::string& text);

}  // namespace qvhost
