/*
 * Joins the gateway's own sections to the host's loading and comparing. The host's loader parses
 * the file and hands [mqtt] and [http] to the readers given here, which write straight into the
 * caller's config.
 */
#include "gateway_config.h"

namespace qvcmd {
namespace {

// Takes copies so that the line numbers can be cleared before comparing: moving [mqtt] further
// down the file is no change.
bool SameMqtt(MqttConfig a, MqttConfig b) {
  a.line = 0;
  b.line = 0;
  return a == b;
}

}  // namespace

bool LoadGatewayConfig(const std::string& path, GatewayConfig& config, std::string& error, bool strict) {
  const std::vector<qvhost::SectionReader> readers = {
      {"mqtt", [&config](const qvhost::SectionKeys& keys,
                         std::string& message) { return ReadMqttSection(keys, config.mqtt, message); }},
      {"http", [&config](const qvhost::SectionKeys& keys,
                         std::string& message) { return ReadHttpSection(keys, config.http, message); }},
  };
  // The readers hold config by reference and fill it during the load, so after a false return it
  // may be partly filled.
  if (!qvhost::LoadConfig(path, config, error, strict, readers)) return false;
  if (!config.mqtt.present) FillMqttNames(config.mqtt);
  return true;
}

qvhost::ConfigChanges CompareGatewayConfigs(const qvhost::Config& running, const GatewaySections& runningSections,
                                            const std::map<std::string, std::string>& runningKeys,
                                            const GatewayConfig& fresh,
                                            const std::map<std::string, std::string>& freshKeys) {
  qvhost::ConfigChanges changes = qvhost::CompareConfigs(running, runningKeys, fresh, freshKeys);
  if (!SameMqtt(runningSections.mqtt, fresh.mqtt)) changes.sectionsChanged.push_back("mqtt");
  return changes;
}

}  // namespace qvcmd
