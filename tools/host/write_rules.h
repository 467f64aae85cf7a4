// What a value written to a tag must look like, the check of a typed value before anything goes to the
// line, and how it is shown once written.
#pragma once
#include <string>

#include "tag_config.h"

namespace qvhost {

// What a value written to the tag must look like: "iparlist, 8 integers 0..255"; on a tag with
// scaling or decimals, the engineering values with the raw ones they map to. Empty for a tag that
// cannot be written.
std::string WriteFormat(const TagConfig& tag);
// Checks a value typed for the tag before anything goes to the line. False with a message naming the
// tag, its type, the range and the bad element.
// On a tag with scaling or decimals the text is an engineering value: mapped back to raw first (the
// nearest raw value, a half step away from zero), and refused outside the raw range with both ranges
// in the message.
bool CheckWriteValue(const TagConfig& tag, const std::string& text, std::string& error);
// The raw text a value typed for the tag is written as: the text itself on a tag without scaling or
// decimals.
bool RawWriteText(const TagConfig& tag, const std::string& text, std::string& raw, std::string& error);
// The check of a raw value (RawWriteText's), as the unit takes it.
bool CheckRawWriteValue(const TagConfig& tag, const std::string& raw, std::string& error);
// A value that passed CheckWriteValue as a read of the tag shows it: "012" is 12, "0xFFFF" on a signed
// word is -1, a real in its shortest exact form.
std::string WrittenText(const TagConfig& tag, const std::string& text);

// Whether a write from outside the process (the broker, the web page) may go to the tag: false with
// the reason for a tag with writable = no, or one that would write the word of such a tag.
bool CheckWritable(const TagConfig& tag, std::string& reason);

// A set point is written only: a read of it is refused (15) every time.
bool IsWriteOnly(const TagConfig& tag);

}  // namespace qvhost
