/*
 * Builds the table of functions through which the driver reaches its host. The host supplies the
 * port, parameter and reporting functions; the queue entries are thin wrappers that give the kit's
 * queue functions the calling convention and result type the table needs.
 */
#include "runtime_table.h"

#include "dcb_queue.h"

namespace qvkit {
namespace {

void QV_CALL QueueAppend(void* queue, Dcb* dcb) { DcbQueueAppend(queue, dcb); }
void QV_CALL QueueAppendWriteFirst(void* queue, Dcb* dcb) { DcbQueueAppendWriteFirst(queue, dcb); }
Dcb* QV_CALL QueueTakeFirst(void* queue) { return DcbQueueTakeFirst(queue); }
int32_t QV_CALL QueueRemove(void* queue, Dcb* dcb) { return DcbQueueRemove(queue, dcb) ? 1 : 0; }
Dcb* QV_CALL QueueFirst(void* queue) { return DcbQueueFirst(queue); }
Dcb* QV_CALL QueueNext(Dcb* dcb) { return DcbQueueNext(dcb); }

}  // namespace

HostRuntime MakeRuntime(const HostOperations& host, const PortOperations& port, QueueOrder order,
                        const char* logDirectory) {
  // The initializers are matched to HostRuntime's members by position, so their order must follow
  // the struct's declaration; the queue order changes the append entry alone.
  return HostRuntime{host.reportUnknownError,
                     host.convertFloat,
                     order == QueueOrder::WritesFirst ? QueueAppendWriteFirst : QueueAppend,
                     QueueTakeFirst,
                     QueueRemove,
                     QueueFirst,
                     QueueNext,
                     port.open,
                     port.setReceiveHandler,
                     port.read,
                     port.write,
                     port.init,
                     port.sendBreak,
                     host.paramGetString,
                     host.paramGetInt,
                     logDirectory};
}

}  // namespace qvkit
