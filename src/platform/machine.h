// What each OS file provides behind the test hooks of hooks.cpp.
#pragma once
#include "platform/platform.h"

namespace qv::platform {

LocalTime MachineNow();
void MachineShowMessageBox(const char* text, const char* caption);

}  // namespace qv::platform
