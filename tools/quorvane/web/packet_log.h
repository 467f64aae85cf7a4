// The latest packets of every channel with their one-line summaries, as the traces print them, for
// the page's live packet stream. Each channel keeps a fixed ring of fixed-size entries: a packet
// seen costs a copy, never an allocation, and a reader that fell behind skips to the oldest kept.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace qvweb {

struct PacketEntry {
  static constexpr size_t kTextBytes = 200;
  uint64_t sequence = 0;  // from 1, per channel
  int64_t wallUs = 0;
  bool toUnit = false;
  char text[kTextBytes] = {};  // the summary, cut to fit and terminated
};

class PacketLog {
 public:
  static constexpr size_t kKeptPerChannel = 256;

  void Add(int channel, int64_t wallUs, bool toUnit, const char* text, size_t length);
  // The newest sequence number of the channel (0: none yet).
  uint64_t Newest(int channel) const;
  // Calls visit for each kept entry after `after`, oldest first, at most `limit` of them; returns
  // the sequence of the last one visited (or `after` when none).
  template <typename Visit>
  uint64_t Since(int channel, uint64_t after, size_t limit, Visit visit) const {
    auto found = rings_.find(channel);
    if (found == rings_.end()) return after;
    const Ring& ring = *found->second;
    const uint64_t oldest = ring.newest >= kKeptPerChannel ? ring.newest - kKeptPerChannel + 1 : 1;
    uint64_t sequence = after + 1 < oldest ? oldest : after + 1;
    for (size_t done = 0; sequence <= ring.newest && done < limit; ++sequence, ++done) {
      visit(ring.entries[sequence % kKeptPerChannel]);
    }
    return sequence - 1 > after ? sequence - 1 : after;
  }

 private:
  struct Ring {
    uint64_t newest = 0;
    std::array<PacketEntry, kKeptPerChannel> entries;
  };
  std::map<int, std::unique_ptr<Ring>> rings_;  // made at a channel's first packet
};

}  // namespace qvweb
