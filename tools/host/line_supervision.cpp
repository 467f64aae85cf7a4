// Line supervision: a line that goes is closed at once and opened again with a back-off, and each
// change is told.
#include <algorithm>

#include "host.h"

namespace qvhost {

void Host::WatchPort(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (entry.handler == nullptr || entry.port->Fd() < 0 || entry.port->Connecting()) return;
  QvChannelCallback handler = entry.handler;
  const int32_t channel = entry.channel;
  loop_.WatchReadable(entry.port->Fd(), [this, handle, handler, channel] {
    handler(channel);
    // A line that has gone stays readable for ever (end of stream, hang-up): it is closed at once,
    // or the loop would do nothing else.
    Port* watched = PortByHandle(handle);
    if (watched != nullptr && watched->Gone()) LineLost(handle, ClosedReason(handle));
  });
}

// A device server that closes a connection as soon as it is made most often serves one master and
// has one already.
std::string Host::ClosedReason(int16_t handle) const {
  const OpenPortEntry& entry = ports_[handle];
  if (entry.port->IsTcp() && loop_.NowMs() - entry.openedMs < kClosedAtOnceMs) {
    return "the device server closed the connection at once: does it allow one master?";
  }
  return "the other end has closed it";
}

// Write failures are found here: the driver's writes go through LineOutput, on its own time.
void Host::Supervise() {
  for (size_t handle = 0; handle < ports_.size(); ++handle) {
    const OpenPortEntry& entry = ports_[handle];
    if (entry.port && !entry.down && entry.port->Gone()) LineLost(static_cast<int16_t>(handle), "it failed a write");
  }
}

void Host::LineLost(int16_t handle, const std::string& reason) {
  OpenPortEntry& entry = ports_[handle];
  if (entry.down) return;
  if (entry.port->Fd() >= 0) loop_.Unwatch(entry.port->Fd());
  if (entry.connectTimer >= 0) loop_.StopTimer(entry.connectTimer);
  entry.port->Close();
  entry.down = true;
  entry.backoffMs = kReconnectFirstMs;
  if (entry.reconnectTimer < 0) entry.reconnectTimer = loop_.CreateTimer([this, handle] { TryReconnect(handle); });
  loop_.StartTimer(entry.reconnectTimer, entry.backoffMs);
  TellLineState(entry, LineState::Down,
                reason + "; opening it again in " + std::to_string(entry.backoffMs / 1000) + " s");
}

void Host::TryReconnect(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (!entry.down) return;
  PortSettings settings;
  auto found = portSettings_.find(entry.port->Name());
  if (found != portSettings_.end()) settings = found->second;
  const std::string name = entry.port->Name();
  std::string error;
  if (!entry.port->Open(name, settings, error)) {
    entry.backoffMs = std::min(entry.backoffMs * 2, kReconnectLastMs);
    loop_.StartTimer(entry.reconnectTimer, entry.backoffMs);
    TellLineState(entry, LineState::Down, error + "; trying again in " + std::to_string(entry.backoffMs / 1000) + " s");
    return;
  }
  if (entry.port->Connecting()) {
    WatchConnect(handle);
    return;
  }
  ConnectMade(handle);
}

void Host::WatchConnect(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (entry.connectTimer < 0) {
    entry.connectTimer = loop_.CreateTimer([this, handle] {
      OpenPortEntry& late = ports_[handle];
      if (!late.port->Connecting()) return;
      loop_.Unwatch(late.port->Fd());
      late.port->Close();
      ConnectFailed(handle, "cannot connect to " + late.port->Name().substr(4) + ": no answer within " +
                                std::to_string(Port::kConnectTimeoutMs / 1000) + " s");
    });
  }
  loop_.StartTimer(entry.connectTimer, Port::kConnectTimeoutMs);
  loop_.WatchWritable(entry.port->Fd(), [this, handle] { ConnectProgress(handle); });
}

void Host::ConnectProgress(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  // Unwatched before the port may close its socket and open another, perhaps of the same number.
  loop_.Unwatch(entry.port->Fd());
  std::string error;
  const int made = entry.port->FinishConnect(error);
  if (made == 0) {
    loop_.WatchWritable(entry.port->Fd(), [this, handle] { ConnectProgress(handle); });
  } else if (made > 0) {
    loop_.StopTimer(entry.connectTimer);
    ConnectMade(handle);
  } else {
    loop_.StopTimer(entry.connectTimer);
    ConnectFailed(handle, error);
  }
}

void Host::ConnectMade(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (!entry.down) {  // the first open of the line
    WatchPort(handle);
    return;
  }
  entry.down = false;
  entry.openedMs = loop_.NowMs();
  ++entry.reconnects;
  WatchPort(handle);
  TellLineState(entry, LineState::Up, "open again");
}

// A line whose first connection fails goes down as a line that is lost; one being opened again
// waits longer before the next try.
void Host::ConnectFailed(int16_t handle, const std::string& error) {
  OpenPortEntry& entry = ports_[handle];
  if (!entry.down) {
    LineLost(handle, error);
    return;
  }
  entry.backoffMs = std::min(entry.backoffMs * 2, kReconnectLastMs);
  loop_.StartTimer(entry.reconnectTimer, entry.backoffMs);
  TellLineState(entry, LineState::Down, error + "; trying again in " + std::to_string(entry.backoffMs / 1000) + " s");
}

void Host::TellLineState(const OpenPortEntry& entry, LineState state, const std::string& detail) {
  if (onLineState) {
    onLineState(LineEvent{entry.channel, entry.port->Name(), state, detail});
  } else {
    std::fprintf(stderr, "quorvane: the line %s is %s: %s\n", entry.port->Name().c_str(),
                 state == LineState::Up ? "up" : "down", detail.c_str());
  }
}

bool Host::LineUp(int32_t channel) const {
  const OpenPortEntry* entry = EntryOfChannel(channel);
  return entry == nullptr || (!entry->down && !entry->port->Connecting());
}

uint32_t Host::Reconnects(int32_t channel) const {
  const OpenPortEntry* entry = EntryOfChannel(channel);
  return entry == nullptr ? 0 : entry->reconnects;
}

}  // namespace qvhost
