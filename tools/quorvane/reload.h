// `run` taking its configuration again on SIGHUP. A file that does not load is refused with its
// messages and the running configuration stays; otherwise only what changed is changed (see
// qvhost::CompareConfigs). The new configuration is applied between scans, once no read is out, so
// no completion finds its tag moved.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config_diff.h"
#include "gateway_config.h"
#include "host.h"
#include "mqtt_gateway.h"
#include "service_notify.h"
#include "tags.h"

namespace qvcmd {

class Reloader {
 public:
  struct Parts {
    std::string configPath;
    bool strict = false;
    bool mqttWithoutSection = false;  // run --mqtt: a gateway even without [mqtt]
    bool trace = false;               // run --trace: channels opened by a reload are traced too
    qvhost::Host* host = nullptr;
    qvhost::TagRunner* runner = nullptr;
    std::unique_ptr<MqttGateway>* gateway = nullptr;
    ServiceNotifier* notifier = nullptr;
    std::function<void(MqttGateway&)> wireGateway;  // where a gateway made again says what it does
    GatewaySections* sections = nullptr;            // the gateway's sections of the running configuration
    // What else a loaded file must pass before anything changes (the web view's token); false with
    // a message refuses the reload.
    std::function<bool(const GatewayConfig&, std::string&)> checkFresh;
  };
  explicit Reloader(Parts parts);

  // SIGHUP asks for a reload (instead of ending the process). Called once, before the loop.
  static void CatchHangUp();
  // Asks for a reload as SIGHUP does (tests).
  static void Ask();
  // True when Step has something to do: a reload asked for, or one waiting for the reads out that
  // have all completed since. The run's loop stops waiting on it.
  bool Due() const;
  // Takes a reload asked for, and applies a loaded one once no read is out. False while a loaded one
  // waits: the caller issues no scan then.
  bool Step();
  // The STATUS= line: the gateway's, and while the last reload stands refused, why.
  std::string Status() const;
  // A gateway made again for a changed [mqtt] that could not start: the run ends with it.
  const std::string& Failure() const { return failure_; }
  // How many reloads have been applied: what keeps state by tag makes it again when this moves.
  uint64_t Applied() const { return applied_; }

 private:
  void Load();
  void Apply();
  void Refuse(const std::string& error);
  Parts parts_;
  bool waiting_ = false;
  GatewayConfig fresh_;
  std::map<std::string, std::string> freshKeys_;
  qvhost::ConfigChanges changes_;
  std::string failure_;
  std::string refused_;
  uint64_t applied_ = 0;
};

}  // namespace qvcmd
