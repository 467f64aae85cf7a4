/*
 * Maps unit types between their configured names and their numbers, and picks the data type each
 * is read with. Both lookups walk one table, so a type added there is known by name and by number
 * at once. DefaultDataType has its own switch, and a type missing from it is read as an integer.
 */
#include "unit_types.h"

#include <strings.h>

#include <cstdlib>

namespace qvhost {
namespace {

struct UnitTypeName {
  const char* name;
  int32_t utype;
};
constexpr UnitTypeName kUnitTypes[] = {
    {"integerevent", 0}, {"digitalevent", 1}, {"realevent", 2}, {"integer", 4},  {"digital", 5},
    {"real", 6},         {"ipar", 8},         {"isa", 16},      {"isd", 17},     {"rsa", 32},
    {"rsd", 33},         {"iparlist", 48},    {"rparlist", 49}, {"mode", 64},    {"sysmsg", 128},
    {"sysmsgd", 129},    {"setp", 256},       {"program", 512}, {"online", 768},
};

bool ParseNumber(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 also takes hex, so "0x10" is 16, the type isa.
  value = std::strtol(text.c_str(), &end, 0);
  return end && *end == '\0';
}

}  // namespace

int32_t UnitTypeByName(const std::string& text) {
  for (const UnitTypeName& entry : kUnitTypes) {
    if (strcasecmp(entry.name, text.c_str()) == 0) return entry.utype;
  }
  long number = 0;
  if (ParseNumber(text, number)) {
    for (const UnitTypeName& entry : kUnitTypes) {
      // A number counts only if the table has it: "4" is accepted, "3" ends as -1. The comparison
      // is made in long, before any narrowing to int32_t.
      if (entry.utype == number) return entry.utype;
    }
  }
  return -1;
}

int8_t DefaultDataType(int32_t utype) {
  switch (utype) {
    case 1:
    case 5:
      return 0;
    case 2:
    case 6:
    case 33:
      return 2;
    case 8:
    case 16:
    case 32:
    case 48:
    case 49:
    case 512:
      return 7;
    default:
      return 1;
  }
}

std::string UnitTypeText(int32_t utype) {
  for (const UnitTypeName& entry : kUnitTypes) {
    if (entry.utype == utype) return entry.name;
  }
  return std::to_string(utype);
}

}  // namespace qvhost
