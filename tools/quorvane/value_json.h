// The engineering fields that go beside a tag's value in its JSON line and its MQTT payload.
#pragma once
#include <string>

#include "tags.h"

namespace qvcmd {

// On a tag with scaling, decimals or a unit: ,"raw":RAW,"eng_unit":UNIT (raw null when there is none
// to show); nothing on other tags, whose value is their raw value.
void AppendEngineeringFields(std::string& out, const qvhost::TagEngineering& engineering, const std::string* raw);

// What a tag's value means, for a retained topic beside it: {"description":…,"eng_unit":…,"decimals":…}
// with the scaling ("scale" and "offset", or "raw_low", "raw_high", "eng_low" and "eng_high"), "clamp",
// "deadband" and "publish_interval". Empty for a tag with none of the keys.
std::string EngineeringMeta(const qvhost::TagEngineering& engineering);

}  // namespace qvcmd
