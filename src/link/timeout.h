/*
 * Timer callbacks that take a channel's number, not a pointer.
 */
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

void QV_CALL TimeOut(int32_t channel);
void QV_CALL SysMsgCleanTimer(int32_t channel);

}  // namespace qv
