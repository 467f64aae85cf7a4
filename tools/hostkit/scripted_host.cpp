/*
 * Ties a virtual clock, scripted ports and a parameter store into one host that the driver calls
 * through plain functions. The functions defined here carry no host pointer, so they find their
 * object through g_current, which the constructor sets and the destructor clears. Time passes in
 * Advance: it picks the earliest timer or scheduled delivery, moves the clock to it and runs the
 * callback, which may in turn start timers or schedule deliveries.
 */
#include "scripted_host.h"

#include <stdexcept>
#include <utility>

#include "runtime_table.h"

namespace qvkit {
namespace {

ScriptedHost* g_current = nullptr;

intptr_t QV_CALL RuntimeService(int32_t code, intptr_t a, intptr_t b) {
  return ScriptedHost::Current().Service(code, a, b);
}

void QV_CALL RuntimeReportUnknownError(Dcb* dcb) {
  ScriptedHost& host = ScriptedHost::Current();
  ++host.unknownErrorReports;
  host.lastUnknownError = dcb;
}

// The unit's four bytes, first byte highest, are an IEEE single with the host real's bit pattern.
uint32_t QV_CALL RuntimeConvertFloat(uint32_t unitValue) {
  ++ScriptedHost::Current().ConvertFloatCalls;
  return unitValue;
}

int16_t QV_CALL RuntimePortOpen(const char* portName, void* portBlock, int16_t* portParam) {
  return ScriptedHost::Current().PortOpen(portName, portBlock, portParam);
}
int16_t QV_CALL RuntimePortSetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel, int32_t) {
  return ScriptedHost::Current().PortSetReceiveHandler(handle, handler, channel);
}
int16_t QV_CALL RuntimePortRead(int16_t handle, uint8_t* buffer, int16_t* count) {
  return ScriptedHost::Current().PortRead(handle, buffer, count);
}
int16_t QV_CALL RuntimePortWrite(int16_t handle, const uint8_t* bytes, int16_t length) {
  return ScriptedHost::Current().PortWrite(handle, bytes, length);
}
int16_t QV_CALL RuntimePortInit(void* portBlock) { return ScriptedHost::Current().PortInit(portBlock); }
void QV_CALL RuntimePortBreak(int16_t handle, int16_t breakMs, int16_t pauseMs) {
  ScriptedHost::Current().PortBreak(handle, breakMs, pauseMs);
}
const char* QV_CALL RuntimeParamGetString(const char* section, const char* key, const char* defaultText) {
  return ScriptedHost::Current().ParamGetString(section, key, defaultText);
}
int32_t QV_CALL RuntimeParamGetInt(const char* section, const char* key, int32_t defaultValue) {
  return ScriptedHost::Current().ParamGetInt(section, key, defaultValue);
}

}  // namespace

ScriptedHost::ScriptedHost() {
  // Throwing here leaves the first host current, since the destructor does not run for an object
  // whose constructor threw.
  if (g_current != nullptr) throw std::logic_error("one scripted host at a time");
  g_current = this;
}

ScriptedHost::~ScriptedHost() { g_current = nullptr; }

ScriptedHost& ScriptedHost::Current() {
  if (g_current == nullptr) throw std::logic_error("no scripted host");
  return *g_current;
}

void ScriptedHost::Reset() {
  // Each base is assigned from a fresh one because the host itself cannot be copied. This destroys
  // the ports and timers, so references and handles taken earlier are no longer valid.
  static_cast<VirtualTimers&>(*this) = VirtualTimers{};
  static_cast<ScriptedPorts&>(*this) = ScriptedPorts{};
  static_cast<ParameterStore&>(*this) = ParameterStore{};
  deliveries.clear();
  deliveryOrder = 0;
  unknownErrorReports = 0;
  lastUnknownError = nullptr;
  ConvertFloatCalls = 0;
}

HostRuntime ScriptedHost::Runtime(const char* logDirectory) {
  return MakeRuntime({RuntimeReportUnknownError, RuntimeConvertFloat, RuntimeParamGetString, RuntimeParamGetInt},
                     {RuntimePortOpen, RuntimePortSetReceiveHandler, RuntimePortRead, RuntimePortWrite, RuntimePortInit,
                      RuntimePortBreak},
                     QueueOrder::Arrival, logDirectory);
}

QvServiceFunction ScriptedHost::ServiceFunction() { return RuntimeService; }

ScriptedHost::Delivery* ScriptedHost::NextDelivery(uint64_t target) {
  Delivery* first = nullptr;
  for (Delivery& candidate : deliveries) {
    // Equal due times are settled by the order of scheduling.
    if (candidate.due <= target &&
        (!first || candidate.due < first->due || (candidate.due == first->due && candidate.order < first->order)))
      first = &candidate;
  }
  return first;
}

void ScriptedHost::Advance(uint32_t ms) {
  const uint64_t target = now_ + ms;
  for (;;) {
    // Both are looked up anew on each pass, because the callback just run may have started,
    // stopped or scheduled something.
    VirtualTimer* timer = NextDue(target);
    Delivery* delivery = NextDelivery(target);
    if (!timer && !delivery) break;
    // With the clock at 1000, Advance(50) and both a delivery and a timer due at 1020, the
    // delivery goes first; its handler may stop the timer, which then does not fire.
    if (delivery && (!timer || delivery->due <= timer->due)) {
      if (delivery->due > now_) now_ = delivery->due;
      // Moved out and erased before the call, since a handler that calls DeliverAfter can
      // reallocate deliveries and leave the pointer dangling.
      Delivery taken = std::move(*delivery);
      deliveries.erase(deliveries.begin() + (delivery - deliveries.data()));
      Deliver(taken.portName, taken.bytes);
      continue;
    }
    Fire(*timer);
  }
  now_ = target;
}

void ScriptedHost::DeliverAfter(const std::string& portName, Bytes bytes, uint32_t ms) {
  deliveries.push_back(Delivery{now_ + ms, deliveryOrder++, portName, std::move(bytes)});
}

}  // namespace qvkit
