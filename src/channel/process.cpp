// The process-wide start-up at the first open and the shutdown at the last close.
#include "channel/channel.h"
#include "channel/lifecycle.h"
#include "diag/log.h"
#include "host/host_ops.h"
#include "platform/platform.h"
#include "remote/control_file.h"
#include "remote/program_port.h"

namespace qv {

void FirstOpenStartup() {
  ProcessState& process = Process();
  SetLogEnabled(host::ParamGetInt("TraceToLogFile", 0) != 0);
  host::ParamGetString("ChannelControlFile", "", process.controlFilePath, sizeof process.controlFilePath);
  process.programPort = static_cast<uint16_t>(host::ParamGetInt("ProgramPort", 0));
  host::ParamGetString("ProgramPortAddress", "127.0.0.1", process.programPortAddress,
                       sizeof process.programPortAddress);
  if (process.programPort == 0) return;
  // LastCloseShutdown leaves both stop flags at 1, so they are cleared before threads are started
  // for a later first open.
  process.serverStop.store(0);
  process.watcherStop.store(0);
  if (platform::SocketsStartup()) {
    // The running flag goes up before the thread starts, so a shutdown cannot overlook it, and
    // comes down again when the start fails; otherwise LastCloseShutdown would wait for a thread
    // that does not exist.
    process.serverRunning.store(1);
    if (!platform::StartThread(ProgramPortServer, nullptr)) process.serverRunning.store(0);
  }
  process.watcherRunning.store(1);
  if (!platform::StartThread(ControlFileWatcher, nullptr)) process.watcherRunning.store(0);
}

void LastCloseShutdown() {
  ProcessState& process = Process();
  process.serverStop.store(1);
  process.watcherStop.store(1);
  CloseProgramPortSockets();
  // Waits in 100 steps of 100 ms, about 10 s at most, then returns even if a thread still runs.
  // Threads that were not started do not delay it.
  for (int step = 0; step < 100; ++step) {
    if (process.serverRunning.load() == 0 && process.watcherRunning.load() == 0) break;
    platform::SleepMs(100);
  }
}

}  // namespace qv
