// Native binding: the host hands in its runtime table before it opens a channel.
#include "host/host_ops.h"
#include "quorvane/driver_abi.h"

extern "C" QV_EXPORT int32_t QV_CALL BindHostRuntime(const HostRuntime* ops) {
  return qv::host::BindRuntime(ops) ? 0 : 1;
}
