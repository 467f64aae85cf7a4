/*
 * Decides whether a sample differs enough from the last one sent to go out again, for one value
 * and for a set of tags by name. Due only compares and changes nothing, so a caller must call Sent
 * after sending or the same sample stays due.
 */
#include "publish_filter.h"

#include <cmath>

namespace qvhost {

bool ChangeFilter::Due(Quality quality, int32_t error, const std::string& text, double eng, uint64_t nowMs) const {
  if (!sent_ || quality != quality_ || error != error_) return true;
  if (intervalMs_ > 0 && nowMs >= atMs_ + intervalMs_) return true;
  // A value that is not a number (or was not) has moved when its text has.
  if (deadband_ > 0 && std::isfinite(eng) && std::isfinite(eng_)) return std::fabs(eng - eng_) > deadband_;
  return text != text_;
}

void ChangeFilter::Sent(Quality quality, int32_t error, const std::string& text, double eng, uint64_t nowMs) {
  sent_ = true;
  quality_ = quality;
  error_ = error;
  text_ = text;
  eng_ = eng;
  atMs_ = nowMs;
}

TagChanges::TagChanges(const std::vector<TagConfig>& tags) {
  for (const TagConfig& tag : tags) {
    // With a repeated name the first tag's settings stay, as emplace does not replace.
    filters_.emplace(tag.name, ChangeFilter(tag.engineering.deadband, tag.engineering.publishIntervalMs));
  }
}

bool TagChanges::Due(const std::string& tag, const TagValue& value, Quality quality, int32_t error,
                     uint64_t nowMs) const {
  const auto found = filters_.find(tag);
  return found != filters_.end() && found->second.Due(quality, error, value.text, value.eng, nowMs);
}

void TagChanges::Sent(const std::string& tag, const TagValue& value, Quality quality, int32_t error, uint64_t nowMs) {
  const auto found = filters_.find(tag);
  if (found != filters_.end()) found->second.Sent(quality, error, value.text, value.eng, nowMs);
}

void TagChanges::Forget() {
  for (auto& [name, filter] : filters_) filter.Forget();
}

}  // namespace qvhost
