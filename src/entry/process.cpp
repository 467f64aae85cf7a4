// The process-wide start-up at the first open and the shutdown at the last close.
#include <cstdio>

#include "entry/process.h"

#include "diag/log.h"
#include "host/host_ops.h"
#include "host/keys.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "remote/control_file.h"
#include "remote/program_port.h"

namespace qv {

namespace {

// A port number outside 1..65535 leaves the program port off, with a word to the host, rather than
// listening on what its low 16 bits happen to be.
uint16_t ReadProgramPort() {
  constexpr const IntKey& key = Key("ProgramPort");
  const int32_t configured = ReadInt(key);
  if (configured >= key.low && configured <= key.high) return static_cast<uint16_t>(configured);
  char text[96];
  std::snprintf(text, sizeof text, "ProgramPort %ld is not a TCP port (1 to 65535): the program port is off",
                static_cast<long>(configured));
  LogTrace(nullptr, text);
  platform::ShowMessageBox(text, "Error");
  return 0;
}

}  // namespace

void FirstOpenStartup() {
  ProcessState& process = Process();
  SetLogEnabled(ReadFlag(Key("TraceToLogFile")) != 0);
  ReadText(Text("ChannelControlFile"), process.controlFilePath, sizeof process.controlFilePath);
  process.programPort = ReadProgramPort();
  ReadText(Text("ProgramPortAddress"), process.programPortAddress, sizeof process.programPortAddress);
  // The stop of an earlier last close is over, whether or not the threads start again.
  process.serverStop.store(0);
  process.watcherStop.store(0);
  if (process.programPort == 0) return;
  if (platform::SocketsStartup()) {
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
  for (int step = 0; step < 100; ++step) {
    if (process.serverRunning.load() == 0 && process.watcherRunning.load() == 0) break;
    platform::SleepMs(100);
  }
}

}  // namespace qv
