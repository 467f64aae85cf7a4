#pragma once

namespace qv {

// Thread body of the channel control file watcher.
void ControlFileWatcher(void*);
// Applies one line of a control file; returns true when it set a channel.
bool ApplyControlLine(const char* line);

}  // namespace qv
