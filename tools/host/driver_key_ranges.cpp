#include "driver_key_ranges.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quorvane/driver_keys.h"

namespace qvhost {
namespace {

// The driver's keys, their ranges (the values the driver reads without cutting them or reading them
// as something else; flags take any number, not 0 being on) and the text keys: the driver's own
// table (quorvane/driver_keys.h).

// "HH:MM:SS" or "HH:MM", a time of day.
bool IsTimeOfDay(const std::string& text) {
  unsigned hours = 0, minutes = 0, seconds = 0;
  char extra = 0;
  const int three = std::sscanf(text.c_str(), "%2u:%2u:%2u%c", &hours, &minutes, &seconds, &extra);
  if (three == 3) return hours < 24 && minutes < 60 && seconds < 60;
  const int two = std::sscanf(text.c_str(), "%2u:%2u%c", &hours, &minutes, &extra);
  return two == 2 && hours < 24 && minutes < 60;
}

}  // namespace

bool ReadDriverInt(const std::string& text, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

bool CheckDriverKey(const std::string& path, const std::string& key, const IniValue& value, std::string& error) {
  const std::string where = path + ":" + std::to_string(value.line) + ": " + key + " = '" + value.text + "' ";
  if (strcasecmp(key.c_str(), "GlobalRTCSet") == 0 && !IsTimeOfDay(value.text)) {
    error = where + "is not a time of day HH:MM:SS or HH:MM";
    return false;
  }
  // The program port listens on this address; one it cannot listen on would be said only in the
  // driver's log, which is off by default.
  in_addr address{};
  if (strcasecmp(key.c_str(), "ProgramPortAddress") == 0 &&
      (value.text.size() > QV_PROGRAM_PORT_ADDRESS_MAX || inet_pton(AF_INET, value.text.c_str(), &address) != 1)) {
    error = where + "is not an IPv4 address such as 127.0.0.1";
    return false;
  }
  for (const QvDriverIntKey& known : kQvDriverIntKeys) {
    if (strcasecmp(known.name, key.c_str()) != 0) continue;
    long number = 0;
    if (ReadDriverInt(value.text, number) && number >= known.low && number <= known.high) return true;
    error = where + "is not a number from " + std::to_string(known.low) + " to " + std::to_string(known.high);
    return false;
  }
  return true;
}

std::vector<std::string> DriverKeyNames() {
  std::vector<std::string> names;
  for (const QvDriverIntKey& known : kQvDriverIntKeys) names.push_back(known.name);
  for (const QvDriverTextKey& known : kQvDriverTextKeys) names.push_back(known.name);
  return names;
}

}  // namespace qvhost
