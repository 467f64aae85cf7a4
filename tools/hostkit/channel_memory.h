// The host memory of one channel: its record and its unit table in the sizes the driver's
// information block gives, aligned as malloc aligns and each followed by guard bytes the driver
// must never touch, and the open-parameter block with the port's name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/driver_abi.h"

namespace qvkit {

class HostBlock {
 public:
  static constexpr size_t kGuardBytes = 64;
  static constexpr uint8_t kGuardValue = 0xA5;

  // size bytes of fill, then the guard.
  void Allocate(size_t size, uint8_t fill);
  uint8_t* get() { return Data(); }
  uint8_t* Data();
  size_t Size() const { return used_; }
  bool GuardIntact();

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

struct ChannelMemory {
  // A table of at least one unit record, so that a channel of no units still has an address for it.
  ChannelMemory(const DriverInfo& info, int16_t unitCount, const std::string& portName, int16_t portParam = 0,
                uint8_t fill = 0);
  ChannelOpenParams* Params() { return reinterpret_cast<ChannelOpenParams*>(params.data()); }

  HostBlock channel;  // the channel record
  HostBlock units;
  std::vector<uint8_t> params;
};

}  // namespace qvkit
