// The known word a mistyped one was meant to be, for messages.
#pragma once
#include <string>
#include <vector>

namespace qvhost {

// The known word closest to a mistyped one (ignoring case), or empty when none is close.
std::string Nearest(const std::string& word, const std::vector<std::string>& known);
// " (did you mean 'SUGGESTION'?)", or empty for no suggestion.
std::string DidYouMean(const std::string& suggestion);

}  // namespace qvhost
