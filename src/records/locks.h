// The process-wide locks. They live as long as the process and are never destroyed: "creating" and
// "destroying" them at the first open and the last close only marks them in or out of use, so a
// service thread that outlives the shutdown wait can never take a destroyed lock.
#pragma once
#include "platform/platform.h"

namespace qv {

// Channel table changes, the program port's hand-over and the control file's switches.
platform::RecursiveLock& ProgramLock();
// One log line or trace at a time.
platform::Lock& TraceLock();
// The program port's two socket handles (see remote/program_port.cpp).
platform::Lock& SocketLock();

}  // namespace qv
