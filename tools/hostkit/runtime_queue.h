// The runtime table's five queue operations, on the kit's request queue.
#pragma once
#include "quorvane/driver_abi.h"

namespace qvkit {

enum class QueueOrder {
  Arrival,      // every request at the end
  WritesFirst,  // a write ahead of the reads of words queued at the end (DcbQueueAppendWriteFirst)
};

void SetQueueOperations(HostRuntime& runtime, QueueOrder order);

}  // namespace qvkit
