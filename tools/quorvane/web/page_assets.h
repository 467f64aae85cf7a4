// The page, put into the program when it is built (from web/page/index.html).
#pragma once
#include <cstddef>

namespace qvweb {
extern const char kPageHtml[];
extern const size_t kPageHtmlSize;
}  // namespace qvweb
