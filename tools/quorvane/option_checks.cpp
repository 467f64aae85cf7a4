/*
 * Builds CLI11 validators for numeric options. Each one parses the text with ReadNumber, tests the
 * value and returns an empty string to accept it or a message quoting the text to refuse it. The
 * text arrives by reference but is left unchanged.
 */
#include "option_checks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qvcmd {
namespace {

// The whole text as a finite number; false for anything else.
bool ReadNumber(const std::string& text, double& value) {
  // strtod skips leading white space itself, so " 5" would pass without this test.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // "5s" stops before the end, "1e999" sets ERANGE, and "inf" parses whole but is not finite.
  return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Shown(double value) {
  char text[32];
  // %g drops trailing zeros, so a limit of 10 reads "10", not "10.000000".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

CLI::Validator Positive() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        if (!ReadNumber(text, value)) return Quoted(text) + " is not a number";
        if (value <= 0) return Quoted(text) + " is not above 0";
        return "";
      },
      "POSITIVE");
}

CLI::Validator NumberFrom(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        double value = 0;
        if (!ReadNumber(text, value)) return Quoted(text) + " is not a number";
        if (value < low || value > high) return Quoted(text) + " is not from " + Shown(low) + " to " + Shown(high);
        return "";
      },
      "NUMBER in [" + Shown(low) + " - " + Shown(high) + "]");
}

CLI::Validator IntegerFrom(long low, long high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        double value = 0;
        if (!ReadNumber(text, value)) return Quoted(text) + " is not a number";
        // "5.0" and "1e3" equal their floor, so the text itself is searched to refuse them too.
        if (value != std::floor(value) || text.find_first_of(".eE") != std::string::npos)
          return Quoted(text) + " is not an integer";
        if (value < static_cast<double>(low) || value > static_cast<double>(high))
          return Quoted(text) + " is not from " + std::to_string(low) + " to " + std::to_string(high);
        return "";
      },
      "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

}  // namespace qvcmd
