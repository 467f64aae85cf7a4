// Watches the answers that come back on a line for refusals (control 0x30): the driver reports a
// request its unit refused with the code of the request's end (a refused parameter write ends as
// 21, no answer), so the command looks at the line itself to say what happened.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "capture/zmrp_framer.h"

namespace qvcmd {

class RefusalWatch {
 public:
  // Bytes that came from the line of a channel.
  void Received(int channel, const uint8_t* bytes, size_t length);
  // Refusals seen so far from a unit of a channel (address 0: from any unit of the channel).
  uint32_t Refusals(int channel, uint8_t address) const;

 private:
  std::map<int, qvcap::ZmrpFramer> framers_;
  std::map<std::pair<int, uint8_t>, uint32_t> refusals_;
};

}  // namespace qvcmd
