// The host's side of the Driver entry, written once for every host: attaching (the service
// function, the information block), opening and starting a channel, binding a unit, the
// statistics, the trace sink, stopping and closing. Each call is one Dcb handed to the entry.
#pragma once
#include <cstdint>
#include <string>

#include "channel_memory.h"
#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"

namespace qvkit {

using DriverEntry = intptr_t(QV_CALL*)(Dcb*);

// A Dcb of zeros with its command, channel and completion.
Dcb MakeDcb(int8_t cmd, int16_t channel = 0, QvDcbCompletion completion = nullptr);

// What a read or a write is of: the unit (its index in the channel's table), the unit type, the
// address in the unit and the format of the values at the Dcb's buf.
struct RequestTarget {
  int16_t unitIndex;
  int32_t utype;
  uint32_t uaddr;
  int8_t dataType;
};
// Sets a request's target and its host buffer, which must stay alive until it has completed.
void PrepareRequest(Dcb& dcb, const RequestTarget& target, void* buf, int16_t bufLen);

// Points an InitUnit Dcb at its parameter block, and the block at the unit's address text ("12",
// "system"); both must stay alive until the request has completed.
void PrepareInitUnit(Dcb& dcb, int16_t channel, QvInitUnitBlock& block, const char* addressText);

class DriverClient {
 public:
  explicit DriverClient(DriverEntry entry) : entry_(entry) {}

  intptr_t Call(Dcb& dcb) const { return entry_(&dcb); }

  // Installs the service function (null: none) and reads the information block (null if the
  // driver gave none).
  const DriverInfo* Attach(QvServiceFunction service) const;
  void SetService(QvServiceFunction service) const;
  const DriverInfo* Info() const;

  // Opens a channel on the memory's parameter block; the Dcb tells the channel and the error.
  Dcb OpenChannel(ChannelMemory& memory, QvDcbCompletion completion = nullptr) const;
  int32_t InitChannel(int16_t channel, QvDcbCompletion completion = nullptr) const;
  // Installs the trace sink with the trace mode; returns what the driver answers.
  intptr_t SetTrace(int16_t channel, int16_t mode, QvTraceSink sink) const;
  // The channel's counters; reset clears them after the read. The Dcb tells the error.
  DriverStats Statistics(int16_t channel, int16_t reset, QvDcbCompletion completion = nullptr,
                         int32_t* driverError = nullptr) const;
  int32_t StopUnit(int16_t channel, int16_t unitIndex) const;
  int32_t StopChannel(int16_t channel) const;
  int32_t CloseChannel(int16_t channel) const;

 private:
  int32_t Simple(int8_t cmd, int16_t channel, QvDcbCompletion completion = nullptr) const;
  DriverEntry entry_;
};

}  // namespace qvkit
