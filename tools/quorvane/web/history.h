// What the page draws over time, kept in memory for the last minutes: a trend of every numeric tag
// and each line's exchanges and errors a second. Every ring is made with a fixed size for the tags
// and channels of the run (and made again for those a reload brings), so the memory held does not
// grow with the time the run has been up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "snapshot.h"

namespace qvweb {

struct TrendPoint {
  int64_t wallMs;
  double value;
};

// A fixed-size ring of points, oldest overwritten first.
class TrendRing {
 public:
  explicit TrendRing(size_t capacity = 0) : points_(capacity) {}
  void Add(TrendPoint point);
  // Another capacity, keeping the newest points that fit.
  void Resize(size_t capacity);
  size_t Size() const { return size_; }
  size_t Capacity() const { return points_.size(); }
  // The i-th point, oldest first.
  const TrendPoint& At(size_t i) const { return points_[(next_ + points_.size() - size_ + i) % points_.size()]; }
  const TrendPoint* Last() const { return size_ ? &At(size_ - 1) : nullptr; }

 private:
  std::vector<TrendPoint> points_;
  size_t next_ = 0;
  size_t size_ = 0;
};

class History {
 public:
  // Points kept at most for one series, and for all tag trends together (a large site keeps fewer
  // minutes a tag).
  static constexpr size_t kPointsPerSeries = 600;
  static constexpr size_t kTagPointsBudget = size_t{1} << 20;
  static constexpr size_t kLeastPointsPerTag = 30;

  // Sized for the tags and channels of the first snapshot.
  explicit History(const Snapshot& first);
  // Adds the snapshot's new readings: a tag's point when a good value was read since the last one,
  // a line's rates at every snapshot. A snapshot of another layout (a reload) first reshapes the
  // rings to its tags and channels: those kept keep their points, new ones start empty, gone ones go.
  void Add(const Snapshot& snapshot);

  const TrendRing* Tag(const std::string& name) const;
  const TrendRing* Exchanges(const std::string& channel) const;
  const TrendRing* Errors(const std::string& channel) const;
  size_t PointsPerTag() const { return pointsPerTag_; }

 private:
  void Shape(const Snapshot& snapshot);

  uint64_t layout_ = 0;
  size_t pointsPerTag_ = 0;
  std::unordered_map<std::string, TrendRing> tags_;
  std::unordered_map<std::string, TrendRing> exchanges_;
  std::unordered_map<std::string, TrendRing> errors_;
};

}  // namespace qvweb
