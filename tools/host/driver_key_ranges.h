// The driver's keys as the host checks them: the ranges of the number keys (the values the driver
// reads without cutting them or reading them as something else), the time of day and the program
// port's address.
#pragma once
#include <string>
#include <vector>

#include "ini_store.h"

namespace qvhost {

// The [QUORVANE] keys the driver reads, as the README's key table spells them.
std::vector<std::string> DriverKeyNames();
// A number key's text as the driver reads it: a decimal integer and nothing after it.
bool ReadDriverInt(const std::string& text, long& value);
// True for a key that is not the driver's or a value the driver reads as written; false with
// "FILE:LINE: KEY = 'VALUE' is not ..." otherwise.
bool CheckDriverKey(const std::string& path, const std::string& key, const IniValue& value, std::string& error);

}  // namespace qvhost
