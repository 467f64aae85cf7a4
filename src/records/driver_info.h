// The driver's constant information block, which the host reads through command 16.
#pragma once
#include "quorvane/driver_abi.h"

namespace qv {

const DriverInfo& Info();
DriverInfo* InfoAddress();

}  // namespace qv
