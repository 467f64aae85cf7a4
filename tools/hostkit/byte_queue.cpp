#include "byte_queue.h"

#include <algorithm>
#include <cstring>

namespace qvkit {

void ByteQueue::Append(const uint8_t* data, size_t length) {
  // What was read already goes once it is the larger part, so the storage stays within twice the
  // bytes waiting.
  if (head_ > 0 && head_ >= size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + length);
}

size_t ByteQueue::Take(uint8_t* to, size_t room) {
  const size_t count = std::min(room, size());
  if (count > 0) std::memcpy(to, bytes_.data() + head_, count);
  head_ += count;
  if (head_ == bytes_.size()) clear();
  return count;
}

}  // namespace qvkit
