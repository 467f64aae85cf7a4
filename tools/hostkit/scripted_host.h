// An in-process host on a virtual clock: the service function and its timers, the request queue,
// scripted ports with answers scheduled on the clock, a parameter store, and the counts of the
// runtime's other calls. Deterministic: nothing sleeps and nothing reads the real clock. One at a
// time: the runtime table's operations reach the current one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "parameter_store.h"
#include "quorvane/driver_abi.h"
#include "scripted_port.h"
#include "virtual_timers.h"

namespace qvkit {

class ScriptedHost : public VirtualTimers, public ScriptedPorts, public ParameterStore {
 public:
  ScriptedHost();
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  static ScriptedHost& Current();

  // Everything back to its start: clock at kStartMs, no timers, ports, parameters or captures.
  void Reset();

  // The runtime table on this host's operations (queue in arrival order); the text of
  // logDirectory must outlive the table's use.
  static HostRuntime Runtime(const char* logDirectory);
  // The service function for command 0.
  static QvServiceFunction ServiceFunction();

  // Moves the virtual clock on by ms, firing due timers and scheduled deliveries in the order of
  // their due time; a delivery due at the same moment as a timer arrives first.
  void Advance(uint32_t ms);
  // Deliver, once the virtual clock has advanced ms from now.
  void DeliverAfter(const std::string& portName, Bytes bytes, uint32_t ms);
  struct Delivery {
    uint64_t due;
    uint64_t order;
    std::string portName;
    Bytes bytes;
  };
  std::vector<Delivery> deliveries;
  uint64_t deliveryOrder = 0;

  // Calls of the runtime's other operations.
  int unknownErrorReports = 0;
  Dcb* lastUnknownError = nullptr;
  uint32_t ConvertFloatCalls = 0;

 private:
  Delivery* NextDelivery(uint64_t target);
};

}  // namespace qvkit
