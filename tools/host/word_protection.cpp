#include "word_protection.h"
#include "quorvane/driver_codes.h"

#include <string>
#include <unordered_map>

namespace qvhost {
namespace {

// The unit types whose tags name unit words (polled and kept current by events alike).
bool NamesWords(int32_t utype) {
  return utype == QV_UT_INTEGEREVENT || utype == QV_UT_DIGITALEVENT || utype == QV_UT_REALEVENT ||
         utype == QV_UT_INTEGERPOLLED || utype == QV_UT_DIGITALPOLLED || utype == QV_UT_REALPOLLED;
}

// The words a tag covers: a real takes two.
int WordsCovered(const TagConfig& tag) { return tag.dataType == 2 ? 2 : 1; }

std::string WordKey(const TagConfig& tag, int word) {
  return tag.channel + "/" + tag.unit + "/" + std::to_string(word);
}

}  // namespace

void ProtectWords(std::vector<TagConfig>& tags) {
  std::unordered_map<std::string, size_t> protectors;  // word -> the first tag with writable = no naming it
  for (size_t place = 0; place < tags.size(); ++place) {
    const TagConfig& tag = tags[place];
    if (tag.writable || !NamesWords(tag.utype)) continue;
    for (int word = tag.word; word < tag.word + WordsCovered(tag); ++word)
      protectors.emplace(WordKey(tag, word), place);
  }
  if (protectors.empty()) return;
  for (TagConfig& tag : tags) {
    if (!tag.writable || !NamesWords(tag.utype)) continue;
    for (int word = tag.word; word < tag.word + WordsCovered(tag); ++word) {
      const auto found = protectors.find(WordKey(tag, word));
      if (found == protectors.end()) continue;
      tag.writable = false;
      tag.protectedBy = tags[found->second].name;
      break;
    }
  }
}

}  // namespace qvhost
