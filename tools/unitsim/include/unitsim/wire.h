// The wire the simulated units speak, under the simulator's own names (qvsim::Bytes, qvsim::kCodeRead).
#pragma once
#include "wire/zmrp.h"

namespace qvsim {

using namespace qvwire;

}  // namespace qvsim
