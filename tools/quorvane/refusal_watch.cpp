/*
 * Counts refused requests by framing the bytes received on each channel and testing the control of
 * each good answer.
 */
#include "refusal_watch.h"

#include "capture/zmrp_decode.h"

namespace qvcmd {

void RefusalWatch::Received(int channel, const uint8_t* bytes, size_t length) {
  auto found = framers_.find(channel);
  // The framer stays in the map between calls, so bytes of two channels never mix in one.
  if (found == framers_.end()) found = framers_.emplace(channel, qvcap::FrameShape::Answer).first;
  found->second.Feed(bytes, length, [this, channel](qvcap::RecordKind kind, const uint8_t* packet, size_t size) {
    qvcap::Envelope answer;
    if (kind != qvcap::RecordKind::Packet || !qvcap::ReadEnvelope(packet, size, answer) || !answer.checkGood) return;
    if ((answer.control & qvcap::kRefused) != qvcap::kRefused) return;
    ++refusals_[{channel, answer.address}];
    // Address 0 holds the channel's total: a refusal from address 3 raises both entries.
    ++refusals_[{channel, 0}];
  });
}

uint32_t RefusalWatch::Refusals(int channel, uint8_t address) const {
  const auto found = refusals_.find({channel, address});
  return found == refusals_.end() ? 0 : found->second;
}

}  // namespace qvcmd
