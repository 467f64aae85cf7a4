// When a tag's value is worth sending on (to the broker, or as a line of `run --json-changes`): the
// first time, at every change of its quality or error, when its value has moved by more than the
// tag's deadband (any change of its text without one), and, with a publish interval, whenever that
// long has passed since it was last sent. Times are the caller's (the event loop's milliseconds).
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tags.h"

namespace qvhost {

class ChangeFilter {
 public:
  ChangeFilter(double deadband, uint32_t publishIntervalMs) : deadband_(deadband), intervalMs_(publishIntervalMs) {}
  bool Due(Quality quality, int32_t error, const std::string& text, double eng, uint64_t nowMs) const;
  // What was sent, and when: the next decision is taken against it.
  void Sent(Quality quality, int32_t error, const std::string& text, double eng, uint64_t nowMs);
  // Nothing has been sent (a new broker session): the next sample is due.
  void Forget() { sent_ = false; }

 private:
  double deadband_;
  uint32_t intervalMs_;
  bool sent_ = false;
  Quality quality_ = Quality::Pending;
  int32_t error_ = 0;
  std::string text_;
  double eng_ = 0;
  uint64_t atMs_ = 0;
};

// One filter a tag, by the tag's name, with the tag's deadband and publish interval. A name that is
// not a tag of the configuration is never due. The quality and the error are those that go out with
// the value (the runner's QualityOf and ErrorOf), which may differ from the last read's: a line that
// goes turns a bad read's error into the line's.
class TagChanges {
 public:
  explicit TagChanges(const std::vector<TagConfig>& tags);
  bool Due(const std::string& tag, const TagValue& value, Quality quality, int32_t error, uint64_t nowMs) const;
  void Sent(const std::string& tag, const TagValue& value, Quality quality, int32_t error, uint64_t nowMs);
  void Forget();

 private:
  std::unordered_map<std::string, ChangeFilter> filters_;
};

}  // namespace qvhost
