// The channel control file: a text file of "name=value" lines through which channels are switched
// off and on while the host runs. A process-wide thread picks the file up once a second.
#pragma once
#include <cstdint>

namespace qv {

// Thread body of the channel control file watcher.
void ControlFileWatcher(void*);
// Applies one line of a control file (up to its terminator): the first open channel, in table
// order, whose name equals the text before the first "=" ignoring case is enabled for a non-zero
// value and disabled for 0. Returns true when it set a channel.
bool ApplyControlLine(const char* line);

// One look at the control file, as the watcher takes one every second: a regular file of control
// lines at path is renamed to a work file of a fresh name beside it (path, ".$$$" and characters of
// its own), its lines applied and the work file deleted; anything else at path, a file of other
// lines included, is left alone. False when something stood in the way (no file at all is not that).
bool TakeControlFileOnce(const char* path);

// The pause after each line applied, so that a long file does not hold the channels for long.
constexpr uint32_t kControlLinePauseMs = 10;
// Process-wide pause after each line (tests shorten it, 0 for none); a negative value restores the
// default.
void SetControlLinePause(int32_t ms);

}  // namespace qv
