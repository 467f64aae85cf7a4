// The gateway's own connection to its broker, as the live table, the JSON events and the messages
// show it (and a web view or metrics may later).
#pragma once
#include <cstdint>
#include <string>

namespace qvcmd {

enum class MqttState {
  Connecting,  // not connected yet, or again after a loss: `reason` says why, and it is retried
  Connected,
  Refused,  // the broker refused the gateway for good (credentials, authorisation)
};
const char* MqttStateName(MqttState state);  // "connecting", "connected", "refused"

struct MqttStatus {
  MqttState state = MqttState::Connecting;
  std::string broker;     // HOST:PORT
  std::string reason;     // why it is not connected; empty while connected and before the first try
  uint32_t failures = 0;  // attempts that failed since the last connection (or the start)
  bool everConnected = false;
};

// For a person: "connected to 127.0.0.1:1883", "connecting to 127.0.0.1:1883 (Connection refused)".
std::string MqttStatusText(const MqttStatus& status);

}  // namespace qvcmd
