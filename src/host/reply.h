// The reply path: hands a request back to the host with its result.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

// Writes the host's result (a driver error becomes the host's error code and is reported), the
// elapsed time and clears pending; calls no completion.
void SetReplyFields(Dcb* dcb);
// SetReplyFields, then the request's completion; returns what it returned (0 without one).
int32_t Reply(Dcb* dcb);

}  // namespace qv
