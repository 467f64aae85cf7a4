// The process-wide start-up at the first open and the shutdown at the last close: the side doors'
// threads and the settings they read.
#pragma once

namespace qv {

void FirstOpenStartup();
void LastCloseShutdown();

}  // namespace qv
