// The [mqtt] section of a configuration: the broker `run` publishes the tags to, and how.
#pragma once
#include <cstdint>
#include <string>

#include "config_loader.h"

namespace qvcmd {

// The [mqtt] section: run publishes the tags to a broker when it is there.
struct MqttConfig {
  bool present = false;
  int line = 0;      // of the section, for messages
  bool tls = false;  // mqtts://
  std::string host = "127.0.0.1";
  int port = 1883;       // 8883 for mqtts:// unless given
  std::string clientId;  // default quorvane-<name>
  std::string user;
  std::string passwordFile;  // first line of the file
  std::string passwordEnv;   // or the value of this environment variable
  std::string caFile, certFile, keyFile;
  std::string name;            // the gateway's name; default the host name
  std::string prefix;          // default quorvane/<name>
  std::string responsePrefix;  // response topics a site allows beside .../set/result; empty for none
  int qos = 1;
  int keepAliveSeconds = 30;
  bool writes = false;    // writes through .../set are refused unless turned on
  bool required = false;  // run ends when the broker cannot be reached or is lost (run --mqtt-required)
  // The store of changes the broker has not acknowledged (store = yes): its file (empty: the
  // default in the state directory), how many changes it holds, what goes when it is full, and how
  // many stored changes a second go to the broker once it is back.
  bool store = false;
  std::string storeFile;
  uint64_t storeLimit = 100000;
  bool storeDropOldest = true;
  int storeReplayRate = 200;
  bool operator==(const MqttConfig&) const = default;
};

// Reads an [mqtt] section into mqtt; false with a "FILE:LINE: [mqtt]: " message.
bool ReadMqttSection(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error);
// The gateway's names that the file leaves out, with an [mqtt] section or without one (run --mqtt):
// the host name, quorvane/<name> and quorvane-<name>.
void FillMqttNames(MqttConfig& mqtt);

}  // namespace qvcmd
