#include "channel_memory.h"

#include <algorithm>
#include <cstring>

namespace qvkit {

void HostBlock::Allocate(size_t size, uint8_t fill) {
  used_ = size;
  bytes_.assign(size + kGuardBytes + alignof(std::max_align_t), kGuardValue);
  std::memset(Data(), fill, size);
}

uint8_t* HostBlock::Data() {
  const auto address = reinterpret_cast<uintptr_t>(bytes_.data());
  const uintptr_t aligned = (address + alignof(std::max_align_t) - 1) & ~(uintptr_t{alignof(std::max_align_t)} - 1);
  return bytes_.data() + (aligned - address);
}

bool HostBlock::GuardIntact() {
  const uint8_t* guard = Data() + used_;
  return std::all_of(guard, guard + kGuardBytes, [](uint8_t b) { return b == kGuardValue; });
}

ChannelMemory::ChannelMemory(const DriverInfo& info, int16_t unitCount, const std::string& portName, int16_t portParam,
                             uint8_t fill) {
  channel.Allocate(info.channelRecordSize, fill);
  units.Allocate(size_t{info.unitRecordSize} * static_cast<size_t>(std::max<int16_t>(unitCount, 1)), fill);
  params.assign(sizeof(ChannelOpenParams) + portName.size() + 1, 0);
  ChannelOpenParams* open = Params();
  open->unitCount = unitCount;
  open->portParam = portParam;
  open->channelMemory = channel.Data();
  open->unitMemory = units.Data();
  std::memcpy(open->portName, portName.c_str(), portName.size() + 1);
}

}  // namespace qvkit
