/*
 * Declares the timer callback that runs one scheduler tick for a channel.
 */
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

void QV_CALL RequestTimer(int32_t channel);

}  // namespace qv
