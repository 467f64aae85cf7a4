// The live table `run` shows on a terminal: the lines and their units, every tag with its value,
// quality, age and error, the configuration's warnings and the latest messages, fitted to the
// terminal's size so that nothing scrolls away: one row for each tag, cells cut with an ellipsis,
// and a count of what did not fit.
#pragma once
#include <string>
#include <vector>

#include "host.h"
#include "tags.h"

namespace qvcmd {

struct TableSize {
  int columns = 80;
  int rows = 24;
};
// The size of the terminal on standard output (80 x 24 when it cannot be told).
TableSize TerminalSize();

// The table as the lines to show, none longer than size.columns and no more than size.rows - 1 of
// them (the last row stays free, so the terminal never scrolls); gatewayLine, when given, first.
std::vector<std::string> TableLines(qvhost::TagRunner& runner, qvhost::Host& host,
                                    const std::vector<std::string>& messages, const TableSize& size,
                                    const std::string& gatewayLine = "");

// `text` cut to at most `columns` columns, with an ellipsis where it was cut; a character of UTF-8
// counts as one column.
std::string FitTo(const std::string& text, size_t columns);

}  // namespace qvcmd
