// Bytes waiting on a port: appended at the back, taken from the front. Its storage is kept when it
// empties, so that a long run of exchanges allocates nothing here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvkit {

using Bytes = std::vector<uint8_t>;

class ByteQueue {
 public:
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void clear() {
    bytes_.clear();
    head_ = 0;
  }
  Bytes::const_iterator begin() const { return bytes_.begin() + static_cast<std::ptrdiff_t>(head_); }
  Bytes::const_iterator end() const { return bytes_.end(); }
  void Append(const uint8_t* data, size_t length);
  // Moves up to room bytes from the front into to; returns how many.
  size_t Take(uint8_t* to, size_t room);

 private:
  Bytes bytes_;
  size_t head_ = 0;
};

}  // namespace qvkit
