#include "engine/completion.h"

#include "diag/log.h"
#include "diag/trace.h"
#include "engine/param_transfer.h"
#include "host/host_ops.h"
#include "host/reply.h"
#include "records/channel.h"
#include "records/zmrp.h"

namespace qv {

void CompleteDcb(Channel& channel, Dcb* dcb, int32_t code, const char* label) {
  if (DcbTracesOn(channel)) TraceDcb(TRACE_DO_REPLY, channel, dcb, static_cast<uint32_t>(code), label);
  if (dcb == nullptr) return;
  channel.LastError = code;
  // A parameter transfer ends with the request that owns it, however that request ends: the host
  // may hand the same Dcb in again for another transfer, which must start with its own set-up.
  EndParameterTransferOf(channel, dcb);
  // A Dcb that has left the queue belongs to the host again: it is neither written nor replied to.
  if (!host::QueueRemove(channel.Queue, dcb)) return;
  dcb->driverError = code;
  channel.Stats.outstandingDcbs = channel.Stats.outstandingDcbs - 1;
  Reply(dcb);
}

void ExReply(Channel* channel, Dcb* dcb, int32_t code, const char* name) {
  LogTrace(channel, "Enter ExReply");
  if (channel != nullptr && DcbTracesOn(*channel)) {
    TraceDcb(TRACE_DO_REPLY, *channel, dcb, static_cast<uint32_t>(code), name);
  }
  Reply(dcb);
  LogTrace(channel, "Exit ExReply");
}

}  // namespace qv
