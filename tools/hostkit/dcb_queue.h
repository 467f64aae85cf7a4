// A host request queue: the 16-byte queue object holds the first and last Dcb, and each queued Dcb
// links to the next through the 12 host-own bytes at its front (next pointer, then a marker).
#pragma once
#include <vector>

#include "quorvane/driver_abi.h"

namespace qvkit {

void DcbQueueAppend(void* queue, Dcb* dcb);
// As DcbQueueAppend, except that a write goes ahead of the reads of words queued at the queue's end
// (after the last request that is not such a read): the driver walks its queue from the front, so
// a write then waits for the exchange under way, not for every read queued before it. Writes keep
// their order among themselves, and nothing passes a unit's start-up; a parameter write does not
// pass the first parameter read queued, whose transfer (several exchanges) may be under way.
void DcbQueueAppendWriteFirst(void* queue, Dcb* dcb);
// True when the Dcb was in the queue and is now removed.
bool DcbQueueRemove(void* queue, Dcb* dcb);
Dcb* DcbQueueTakeFirst(void* queue);
Dcb* DcbQueueFirst(void* queue);
// Null for a Dcb that is not queued.
Dcb* DcbQueueNext(Dcb* dcb);
std::vector<Dcb*> DcbQueueContents(void* queue);

}  // namespace qvkit
