// The runtime table a host binds: its own port and parameter operations, and the kit's request
// queue behind the five queue operations.
#pragma once
#include "quorvane/driver_abi.h"

namespace qvkit {

enum class QueueOrder {
  Arrival,      // every request at the end
  WritesFirst,  // a write ahead of the reads of words queued at the end (DcbQueueAppendWriteFirst)
};

struct PortOperations {
  decltype(HostRuntime::PortOpen) open;
  decltype(HostRuntime::PortSetReceiveHandler) setReceiveHandler;
  decltype(HostRuntime::PortRead) read;
  decltype(HostRuntime::PortWrite) write;
  decltype(HostRuntime::PortInit) init;
  decltype(HostRuntime::PortBreak) sendBreak;
};

struct HostOperations {
  decltype(HostRuntime::ReportUnknownError) reportUnknownError;
  decltype(HostRuntime::ConvertFloat) convertFloat;
  decltype(HostRuntime::ParamGetString) paramGetString;
  decltype(HostRuntime::ParamGetInt) paramGetInt;
};

// The text of logDirectory must outlive the table's use.
HostRuntime MakeRuntime(const HostOperations& host, const PortOperations& port, QueueOrder order,
                        const char* logDirectory);

}  // namespace qvkit
