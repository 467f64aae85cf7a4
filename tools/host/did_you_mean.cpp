#include "did_you_mean.h"

#include <algorithm>

#include "typed_text.h"

namespace qvhost {
namespace {

// Edit distance of two words, ignoring case.
size_t Distance(const std::string& a, const std::string& b) {
  const std::string x = LowerCase(a), y = LowerCase(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(std::min(row[j], row[j - 1]) + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = word.size() < 5 ? 1 : 2;
  for (const std::string& candidate : known) {
    // The lengths' difference is the least the distance can be: a long stray word costs no table.
    const size_t lengthGap =
        word.size() > candidate.size() ? word.size() - candidate.size() : candidate.size() - word.size();
    if (lengthGap > bestDistance) continue;
    const size_t distance = Distance(word, candidate);
    if (distance <= bestDistance && (best.empty() || distance < Distance(word, best))) best = candidate;
  }
  return best;
}

std::string DidYouMean(const std::string& suggestion) {
  return suggestion.empty() ? "" : " (did you mean '" + suggestion + "'?)";
}

}  // namespace qvhost
