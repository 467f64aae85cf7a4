// The unit types by the names a configuration gives them, and the data type each is read with.
#pragma once
#include <cstdint>
#include <string>

namespace qvhost {

// Unit type by name ("integer", "real", "digital", "integerevent", ..., "ipar", "mode", "online") or
// number; -1 when unknown.
int32_t UnitTypeByName(const std::string& text);
// The data type a unit type is read with (0 bits, 1 integer, 2 real, 7 text).
int8_t DefaultDataType(int32_t utype);
// The unit type's name ("integer", "iparlist", ...), or its number as text when it has none.
std::string UnitTypeText(int32_t utype);

}  // namespace qvhost
