// The two process-wide locks. They live as long as the process: "creating" and "destroying" them
// at the first open and the last close only marks them in or out of use, so a service thread that
// outlives the shutdown wait can never take a destroyed lock.
#pragma once
#include "platform/platform.h"

namespace qv {

platform::RecursiveLock& ProgramLock();
platform::Lock& TraceLock();

}  // namespace qv
