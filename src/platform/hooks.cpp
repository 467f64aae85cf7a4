// The clock and message box that tests replace; the machine's own otherwise.
#include <atomic>

#include "platform/machine.h"
#include "platform/platform.h"

namespace qv::platform {
namespace {

std::atomic<LocalTimeSource> g_timeSource{nullptr};
std::atomic<MessageBoxHook> g_messageBoxHook{nullptr};

}  // namespace

LocalTime Now() {
  LocalTimeSource source = g_timeSource.load();
  return source ? source() : MachineNow();
}
void SetLocalTimeSource(LocalTimeSource source) { g_timeSource.store(source); }

void ShowMessageBox(const char* text, const char* caption) {
  MessageBoxHook hook = g_messageBoxHook.load();
  if (hook != nullptr) {
    hook(text, caption);
    return;
  }
  MachineShowMessageBox(text, caption);
}
void SetMessageBoxHook(MessageBoxHook hook) { g_messageBoxHook.store(hook); }

}  // namespace qv::platform
