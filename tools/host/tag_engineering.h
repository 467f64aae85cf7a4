// What a numeric tag's value means to an engineer: its scaling, unit, decimals and description, and
// when a change of it is worth publishing (deadband, publish interval). Read from a [tag:…] section,
// and the one path from a raw value to the text every output shows.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ini_store.h"
#include "scaling.h"

namespace qvhost {

struct TagEngineering {
  bool scaled = false;  // scale/offset or the ranges were given
  LinearScaling scaling;
  std::string unit;   // eng_unit
  int decimals = -1;  // -1: not given
  std::string description;
  double deadband = 0;             // in engineering units (a percentage is taken of the span when the file is read)
  uint32_t publishIntervalMs = 0;  // 0: only changes are published
  // The value's text is not the raw one.
  bool ShapesValue() const { return scaled || decimals >= 0; }
  // The raw value and the unit go beside the value.
  bool Shown() const { return ShapesValue() || !unit.empty(); }
  bool operator==(const TagEngineering&) const = default;
};

constexpr int kMaxDecimals = 9;
constexpr uint32_t kMaxPublishIntervalMs = 86400000;

// The keys, as they are written in a [tag:…] section.
const std::vector<std::string>& EngineeringKeyNames();

// Tags whose value is a quantity, which scaling, a unit and a deadband can apply to.
bool IsNumericTagType(int32_t utype);

// Reads the engineering keys of a tag of unit type utype from its section's keys (lower-case names).
// `where(key)` is the "FILE:LINE: [tag:NAME]: " of the key (of the section when the key is absent).
// False with the message for a value that does not parse or does not fit, keys that do not go
// together, or a key on a tag type where it means nothing.
bool LoadEngineeringKeys(const std::map<std::string, IniValue>& keys, int32_t utype,
                         const std::function<std::string(const char*)>& where, TagEngineering& out, std::string& error);

// The text a raw value is shown as (scaled, to its decimals), and its engineering value in eng (nan
// when the raw text is not a number). A tag without scaling or decimals shows its raw text as it is.
std::string ShownValue(const TagEngineering& engineering, const std::string& raw, double& eng);
// The same into shown, whose storage is kept (a tag read at every scan allocates nothing for it).
void ShowValue(const TagEngineering& engineering, const std::string& raw, std::string& shown, double& eng);

}  // namespace qvhost
