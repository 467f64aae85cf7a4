// PLACEHOLDER: replaced by the control file work.
#include "remote/control_file.h"
#include "channel/channel.h"
namespace qv {
void ControlFileWatcher(void*) { Process().watcherRunning.store(0); }
bool ApplyControlLine(const char*) { return false; }
}
