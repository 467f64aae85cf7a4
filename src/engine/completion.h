// How the engine gives a Dcb back: CompleteDcb for a request of the channel's queue, ExReply for a
// command answered at once with its log lines and trace.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// Takes the Dcb out of the channel's queue and replies with code; a Dcb no longer queued is the
// host's again and is left alone. Ends the channel's parameter transfer when the Dcb owned it.
void CompleteDcb(Channel& channel, Dcb* dcb, int32_t code, const char* label);
// Reply with Enter/Exit log lines and a completion trace; channel may be null.
void ExReply(Channel* channel, Dcb* dcb, int32_t code, const char* name);

}  // namespace qv
