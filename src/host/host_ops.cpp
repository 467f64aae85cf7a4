#include "host/host_ops.h"

#include "host/codes.h"

#include <atomic>
#include <cstring>

namespace qv::host {
namespace {

std::atomic<QvServiceFunction> g_service{nullptr};
HostRuntime g_runtime{};
bool g_runtimeBound = false;
std::atomic<bool> g_runtimeInUse{false};
char g_logDirectory[QV_LOG_DIRECTORY_MAX + 1] = {};

intptr_t CallService(int32_t code, intptr_t a, intptr_t b, intptr_t fallback) {
  // Loaded once into a local, so a removal between the null test and the call cannot turn it into
  // a null call.
  QvServiceFunction service = g_service.load(std::memory_order_acquire);
  return service ? service(code, a, b) : fallback;
}

}  // namespace

void SetServiceFunction(QvServiceFunction service) { g_service.store(service, std::memory_order_release); }

int16_t TimerCreate(int32_t channel, QvChannelCallback callback) {
  // The service takes plain words, so the callback travels as an integer and the receiver must
  // cast it back to its own type before calling it.
  auto callbackWord = reinterpret_cast<intptr_t>(reinterpret_cast<void (*)()>(callback));
  return static_cast<int16_t>(CallService(QV_SERVICE_TIMER_CREATE, channel, callbackWord, -1));
}
void TimerStart(int16_t handle, uint32_t ms) { CallService(QV_SERVICE_TIMER_START, handle, ms, 0); }
void TimerStop(int16_t handle) { CallService(QV_SERVICE_TIMER_STOP, handle, 0, 0); }
void TimerDelete(int16_t handle) { CallService(QV_SERVICE_TIMER_DELETE, handle, 0, 0); }
uint32_t TimeNow() { return static_cast<uint32_t>(CallService(QV_SERVICE_TIME_NOW, 0, 0, 0)); }
uint32_t TimeSince(uint32_t earlier) {
  // Without a service the elapsed time is 0, so a caller waiting for a delay sees it as not yet
  // over.
  return static_cast<uint32_t>(CallService(QV_SERVICE_TIME_SINCE, 0, static_cast<intptr_t>(earlier), 0));
}

bool BindRuntime(const HostRuntime* runtime) {
  // Tested before anything is written, so a refused call leaves the old table and log directory
  // whole.
  if (g_runtimeInUse.load()) return false;
  if (runtime == nullptr) {
    g_runtime = HostRuntime{};
    g_runtimeBound = false;
    g_logDirectory[0] = '\0';
    return true;
  }
  g_runtime = *runtime;
  // The path is kept in g_logDirectory instead, so the caller's string need not outlive this call.
  g_runtime.logDirectory = nullptr;
  g_runtimeBound = true;
  const char* dir = runtime->logDirectory ? runtime->logDirectory : "";
  std::strncpy(g_logDirectory, dir, sizeof g_logDirectory - 1);
  // strncpy writes no terminator when the path has 511 characters or more.
  g_logDirectory[sizeof g_logDirectory - 1] = '\0';
  return true;
}
void SetRuntimeInUse(bool inUse) { g_runtimeInUse.store(inUse); }
bool RuntimeBound() { return g_runtimeBound; }
const char* LogDirectory() { return g_logDirectory; }

void ReportUnknownError(Dcb* dcb) {
  if (g_runtime.ReportUnknownError) g_runtime.ReportUnknownError(dcb);
}
uint32_t ConvertFloat(uint32_t unitValue) { return g_runtime.ConvertFloat ? g_runtime.ConvertFloat(unitValue) : 0; }
void QueueAppend(void* queue, Dcb* dcb) {
  if (g_runtime.QueueAppend) g_runtime.QueueAppend(queue, dcb);
}
Dcb* QueueTakeFirst(void* queue) { return g_runtime.QueueTakeFirst ? g_runtime.QueueTakeFirst(queue) : nullptr; }
bool QueueRemove(void* queue, Dcb* dcb) {
  // Only the low byte of the result counts: 0x100 reads as false, 0x101 as true.
  return g_runtime.QueueRemove ? (g_runtime.QueueRemove(queue, dcb) & 0xFF) != 0 : false;
}
// Null without a table, so a walk such as the one in ResetCounters ends at once with a count of 0.
Dcb* QueueFirst(void* queue) { return g_runtime.QueueFirst ? g_runtime.QueueFirst(queue) : nullptr; }
Dcb* QueueNext(Dcb* dcb) { return g_runtime.QueueNext ? g_runtime.QueueNext(dcb) : nullptr; }
int16_t PortOpen(const char* portName, void* portBlock, int16_t* portParam) {
  return g_runtime.PortOpen ? g_runtime.PortOpen(portName, portBlock, portParam) : 1;
}
int16_t PortSetReceiveHandler(int16_t portHandle, QvChannelCallback handler, int32_t channel) {
  return g_runtime.PortSetReceiveHandler ? g_runtime.PortSetReceiveHandler(portHandle, handler, channel, 1) : 1;
}
int16_t PortRead(int16_t portHandle, uint8_t* buffer, int16_t* count) {
  if (!g_runtime.PortRead) {
    *count = 0;
    return 1;
  }
  return g_runtime.PortRead(portHandle, buffer, count);
}
int16_t PortWrite(int16_t portHandle, const uint8_t* bytes, int16_t length) {
  return g_runtime.PortWrite ? g_runtime.PortWrite(portHandle, bytes, length) : 0;
}
int16_t PortInit(void* portBlock) { return g_runtime.PortInit ? g_runtime.PortInit(portBlock) : 1; }
void PortBreak(int16_t portHandle, int16_t breakMs, int16_t pauseMs) {
  if (g_runtime.PortBreak) g_runtime.PortBreak(portHandle, breakMs, pauseMs);
}
void ParamGetString(const char* key, const char* defaultText, char* out, size_t outSize) {
  // With size 0, outSize - 1 would wrap to the largest size_t and the terminator would land
  // outside the buffer.
  if (outSize == 0) return;
  const char* text =
      g_runtime.ParamGetString ? g_runtime.ParamGetString(kConfigSection, key, defaultText) : defaultText;
  if (text == nullptr) text = "";
  // Stops looking at the cut: with outSize 8 and a text of 10 characters, 7 are copied and the
  // terminator goes to out[7].
  size_t length = strnlen(text, outSize - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}
int32_t ParamGetInt(const char* key, int32_t defaultValue) {
  return g_runtime.ParamGetInt ? g_runtime.ParamGetInt(kConfigSection, key, defaultValue) : defaultValue;
}

}  // namespace qv::host
