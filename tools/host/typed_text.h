// Numbers, lists and yes/no as a user types them in a configuration or on the command line.
#pragma once
#include <string>
#include <vector>

namespace qvhost {

// A whole number: decimal with an optional sign, or hexadecimal after 0x. A leading zero is a decimal
// digit, not an octal prefix.
bool ParseInteger(const std::string& text, long& value);
// A real; false for text that is not a number.
bool ParseReal(const std::string& text, double& value);
// A real that single precision turns into zero although it is not zero.
bool LostInSingle(double value);
// A finite real that single precision holds without turning it into zero.
bool FitsSingle(double value);
// The shortest text that reads back as the same single-precision value.
std::string ShortestRealText(float value);
// The pieces between separators, empty ones too.
std::vector<std::string> SplitOn(const std::string& text, char separator);
// The text in lower case (ASCII), as keys and section kinds are matched.
std::string LowerCase(std::string text);
// Yes or no (yes/no, true/false, on/off, 1/0, any case).
bool ReadYesNo(const std::string& text, bool& value);

}  // namespace qvhost
