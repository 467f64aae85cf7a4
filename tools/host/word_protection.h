// A tag with writable = no protects the unit words it names, not only itself: every other tag that
// would write one of those words is made read-only for the gateway as well.
#pragma once
#include <vector>

#include "tags.h"

namespace qvhost {

// Marks, in place, every tag that writes a word of its unit that a tag with writable = no names:
// writable becomes false and protectedBy names the protecting tag (the first in file order).
void ProtectWords(std::vector<TagConfig>& tags);

}  // namespace qvhost
