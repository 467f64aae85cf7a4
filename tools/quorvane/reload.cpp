#include "reload.h"

#include <csignal>

#include "journal.h"

namespace qvcmd {
namespace {

volatile std::sig_atomic_t g_reloadAsked = 0;

void OnHangUp(int) { g_reloadAsked = 1; }

}  // namespace

Reloader::Reloader(Parts parts) : parts_(std::move(parts)) {}

void Reloader::CatchHangUp() {
  // Without SA_RESTART, as for the interrupts: the loop's wait ends at once.
  struct sigaction action {};
  action.sa_handler = OnHangUp;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
}

void Reloader::Ask() { g_reloadAsked = 1; }

bool Reloader::Due() const { return g_reloadAsked != 0 || (waiting_ && parts_.runner->ReadsOut() == 0); }

bool Reloader::Step() {
  if (g_reloadAsked != 0) {
    g_reloadAsked = 0;
    Load();
  }
  if (waiting_ && parts_.runner->ReadsOut() == 0) Apply();
  return !waiting_;
}

std::string Reloader::Status() const {
  const std::string status = ServiceStatus(*parts_.runner, *parts_.host);
  return refused_.empty() ? status : status + "; last reload refused: " + refused_;
}

void Reloader::Load() {
  parts_.notifier->Reloading();
  Say(Priority::Notice, "reloading " + parts_.configPath);
  GatewayConfig fresh;
  std::map<std::string, std::string> keys;
  std::string error;
  bool loaded = LoadGatewayConfig(parts_.configPath, fresh, error, parts_.strict) &&
                qvhost::Host::ReadKeys(parts_.configPath, keys, error);
  if (loaded && fresh.channels.empty()) {
    error = parts_.configPath + " names no [channel:NAME] section";
    loaded = false;
  }
  if (!loaded) {
    Refuse(error);
    return;
  }
  if (*parts_.gateway || parts_.mqttWithoutSection || fresh.mqtt.present) {
    if (!MqttGateway::CheckNames(fresh, error)) {
      Refuse(error);
      return;
    }
  }
  // A second SIGHUP while the first waits for its reads: the later file is the one taken.
  qvhost::ConfigChanges changes =
      CompareGatewayConfigs(parts_.runner->GetConfig(), *parts_.sections, parts_.host->Params(), fresh, keys);
  // A broker connection made again must be able to start: a password or TLS file it cannot read
  // (a credential added after the service started is not handed in until a restart) is refused
  // here, while the running gateway still goes on, not found once it has been stopped.
  if (changes.SectionChanged("mqtt") && (parts_.mqttWithoutSection || fresh.mqtt.present) &&
      !MqttGateway::CheckSecrets(fresh.mqtt, error)) {
    Refuse(error);
    return;
  }
  if (parts_.checkFresh && !parts_.checkFresh(fresh, error)) {
    Refuse(error);
    return;
  }
  for (const std::string& warning : fresh.warnings) Say(Priority::Warning, "warning: " + warning);
  changes_ = std::move(changes);
  fresh_ = std::move(fresh);
  freshKeys_ = std::move(keys);
  waiting_ = true;
}

void Reloader::Apply() {
  waiting_ = false;
  Say(Priority::Notice, "reload: " + qvhost::DescribeChanges(changes_));
  std::unique_ptr<MqttGateway>& gateway = *parts_.gateway;
  const bool mqttChanged = changes_.SectionChanged("mqtt");
  if (mqttChanged && gateway) {
    gateway->Stop();
    gateway.reset();
  }
  parts_.host->ReplaceParams(std::move(freshKeys_));
  *parts_.sections = fresh_;
  std::string error;
  if (!parts_.runner->Reconfigure(std::move(fresh_), changes_, error)) {
    Say(Priority::Error, "reload: " + error + " (tried again at the next reload)");
  }
  if (parts_.trace) {
    for (const std::vector<std::string>* opened : {&changes_.channelsAdded, &changes_.channelsRestarted}) {
      for (const std::string& name : *opened) {
        const int number = parts_.runner->ChannelNumber(name);
        if (number >= 0) parts_.host->EnableTrace(number, 0);
      }
    }
  }
  const MqttConfig& mqtt = parts_.sections->mqtt;
  if (!mqttChanged && gateway) {
    gateway->TagsChanged();
    gateway->ClearGone();
  }
  if (mqttChanged && (parts_.mqttWithoutSection || mqtt.present)) {
    gateway = std::make_unique<MqttGateway>(mqtt, *parts_.host, *parts_.runner);
    if (parts_.wireGateway) parts_.wireGateway(*gateway);
    if (!gateway->Start(error)) failure_ = error;
  }
  refused_.clear();
  ++applied_;
  parts_.notifier->Ready(Status());
}

void Reloader::Refuse(const std::string& error) {
  Say(Priority::Error, "reload refused, the running configuration stays: " + error);
  refused_ = error;
  parts_.notifier->Ready(Status());
}

}  // namespace qvcmd
