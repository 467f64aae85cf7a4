// A configuration as `run` and the other verbs read it: the host's sections, and the gateway's own
// [mqtt] and [http], which the command hands the loader a reader for.
#pragma once
#include <map>
#include <string>

#include "config_diff.h"
#include "http_config.h"
#include "mqtt_config.h"
#include "tags.h"

namespace qvcmd {

// The sections the gateway reads beside the host's.
struct GatewaySections {
  MqttConfig mqtt;
  HttpConfig http;
};

struct GatewayConfig : qvhost::Config, GatewaySections {};

// LoadConfig with the gateway's sections; without an [mqtt] section the gateway's names are filled
// in as run --mqtt takes them.
bool LoadGatewayConfig(const std::string& path, GatewayConfig& config, std::string& error, bool strict = false);

// CompareConfigs, and whether [mqtt] changed (SectionChanged("mqtt")): the broker connection is then
// made again. Where a section stands in the file is not part of what it says.
qvhost::ConfigChanges CompareGatewayConfigs(const qvhost::Config& running, const GatewaySections& runningSections,
                                            const std::map<std::string, std::string>& runningKeys,
                                            const GatewayConfig& fresh,
                                            const std::map<std::string, std::string>& freshKeys);

}  // namespace qvcmd
