// Checks of the command's numeric options, with messages that say what is wrong in words a user
// reads: "'abc' is not a number", "'-5' is not above 0", "'1.5' is not an integer".
#pragma once
#include <CLI/CLI.hpp>

namespace qvcmd {

// A number above 0 (seconds of a run or of a wait).
CLI::Validator Positive();
// A number from low to high.
CLI::Validator NumberFrom(double low, double high);
// A whole number from low to high.
CLI::Validator IntegerFrom(long low, long high);

}  // namespace qvcmd
