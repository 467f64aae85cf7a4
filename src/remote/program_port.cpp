// PLACEHOLDER: replaced by the program port work.
#include "remote/program_port.h"
#include "channel/channel.h"
namespace qv {
void ProgramPortServer(void*) { Process().serverRunning.store(0); }
void CloseProgramPortSockets() {}
}
