// The channel control file: a text file of "name=value" lines through which channels are switched
// off and on while the host runs. A process-wide thread picks the file up once a second.
#pragma once

namespace qv {

// Thread body of the channel control file watcher.
void ControlFileWatcher(void*);
// Applies one line of a control file (up to its terminator): the first open channel, in table
// order, whose name equals the text before the first "=" ignoring case is enabled for a non-zero
// value and disabled for 0. Returns true when it set a channel.
bool ApplyControlLine(const char* line);

}  // namespace qv
