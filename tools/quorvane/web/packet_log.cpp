#include "packet_log.h"

#include <algorithm>
#include <cstring>

namespace qvweb {

void PacketLog::Add(int channel, int64_t wallUs, bool toUnit, const char* text, size_t length) {
  std::unique_ptr<Ring>& ring = rings_[channel];
  if (!ring) ring = std::make_unique<Ring>();
  PacketEntry& entry = ring->entries[++ring->newest % kKeptPerChannel];
  entry.sequence = ring->newest;
  entry.wallUs = wallUs;
  entry.toUnit = toUnit;
  const size_t kept = std::min(length, PacketEntry::kTextBytes - 1);
  std::memcpy(entry.text, text, kept);
  entry.text[kept] = '\0';
}

uint64_t PacketLog::Newest(int channel) const {
  auto found = rings_.find(channel);
  return found == rings_.end() ? 0 : found->second->newest;
}

}  // namespace qvweb
