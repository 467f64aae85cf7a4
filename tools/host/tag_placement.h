// Where a tag of each unit type can be made and what its keys must hold, checked when the file is
// loaded, so that a tag the driver would refuse on the line is refused with its file and line.
#pragma once
#include <cstdint>
#include <string>

#include "tags.h"

namespace qvhost {

// The keys of a [tag:] section that were given in the file.
struct TagKeysGiven {
  bool set1 = false, set2 = false, count = false;
};

// What is wrong with the tag, or empty; key is set to the key to blame (null: the section).
std::string TagPlacementProblem(const TagConfig& tag, const TagKeysGiven& given, const char*& key);

// The most values a parameter block tag of this unit type reads or writes at once (0: not a block).
uint32_t BlockCountLimit(int32_t utype);

}  // namespace qvhost
