#include "mqtt_gateway.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "driver_errors.h"
#include "report.h"

namespace qvcmd {
namespace {

void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  MqttGateway::Inbound inbound{};
  // The broker's word on the credentials is final: trying again would only be refused again.
  const bool refused = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
                       rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED;
  inbound.kind = rc == 0 ? MqttGateway::Inbound::Connected
                         : (refused ? MqttGateway::Inbound::Refused : MqttGateway::Inbound::Disconnected);
  inbound.code = rc;
  static_cast<MqttGateway*>(self)->Queue(std::move(inbound));
}

void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  MqttGateway::Inbound inbound{};
  inbound.kind = MqttGateway::Inbound::Disconnected;
  inbound.code = rc;
  static_cast<MqttGateway*>(self)->Queue(std::move(inbound));
}

void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* properties) {
  MqttGateway::Inbound inbound{};
  inbound.kind = MqttGateway::Inbound::Message;
  inbound.topic = message->topic ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0) {
    inbound.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  }
  void* correlation = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) != nullptr) {
    inbound.correlation.assign(static_cast<const char*>(correlation), length);
    std::free(correlation);
  }
  char* responseTopic = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) != nullptr) {
    inbound.responseTopic = responseTopic;
    std::free(responseTopic);
  }
  static_cast<MqttGateway*>(self)->Queue(std::move(inbound));
}

// A name that can stand as one level of a topic.
bool TopicLevel(const std::string& name) { return !name.empty() && name.find_first_of("/+#") == std::string::npos; }

bool ReadPassword(const qvhost::MqttConfig& config, std::string& password, std::string& error) {
  if (!config.passwordEnv.empty()) {
    const char* value = std::getenv(config.passwordEnv.c_str());
    if (value == nullptr) {
      error = "mqtt: the environment variable " + config.passwordEnv + " (password_env) is not set";
      return false;
    }
    password = value;
  } else if (!config.passwordFile.empty()) {
    std::ifstream file(config.passwordFile);
    if (!file || !std::getline(file, password)) {
      error = "mqtt: cannot read the password from " + config.passwordFile;
      return false;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  return true;
}

std::string Quoted(const std::string& text) { return "\"" + JsonEscape(text) + "\""; }

}  // namespace

MqttGateway::MqttGateway(const qvhost::MqttConfig& config, qvhost::Host& host, qvhost::TagRunner& runner)
    : config_(config), host_(host), runner_(runner) {
  mosquitto_lib_init();
}

MqttGateway::~MqttGateway() {
  alive_.reset();
  if (started_) Stop();
  if (client_ != nullptr) mosquitto_destroy(client_);
  if (pumpTimer_ >= 0) host_.Loop().DeleteTimer(pumpTimer_);
  mosquitto_lib_cleanup();
}

void MqttGateway::Queue(Inbound inbound) {
  std::lock_guard<std::mutex> hold(inboxLock_);
  if (inbound.kind == Inbound::Message && inbox_.size() >= kInboxLimit) return;
  inbox_.push_back(std::move(inbound));
}

bool MqttGateway::CheckNames(const qvhost::Config& config, std::string& error) {
  for (const qvhost::ChannelConfig& channel : config.channels) {
    if (!TopicLevel(channel.name)) {
      error = "mqtt: channel name '" + channel.name + "' cannot be a topic level (no '/', '+' or '#')";
      return false;
    }
  }
  for (const qvhost::TagConfig& tag : config.tags) {
    if (!TopicLevel(tag.name)) {
      error = "mqtt: tag name '" + tag.name + "' cannot be a topic level (no '/', '+' or '#')";
      return false;
    }
  }
  return true;
}

void MqttGateway::ClearGone() {
  std::set<std::string> current;
  for (const qvhost::TagConfig& tag : runner_.GetConfig().tags) current.insert(TagTopic(tag));
  for (const auto& [key, unit] : runner_.Units()) {
    current.insert(config_.prefix + "/" + unit.channel + "/" + unit.unit + "/state");
  }
  for (const qvhost::ChannelConfig& channel : runner_.GetConfig().channels) {
    current.insert(config_.prefix + "/" + channel.name + "/state");
  }
  for (auto held = published_.begin(); held != published_.end();) {
    if (current.count(held->first) != 0) {
      ++held;
      continue;
    }
    // An empty retained message takes the retained one off the broker.
    Send(held->first, "", true);
    // A line's state (<prefix>/<channel>/state) goes with its statistics.
    const std::string rest = held->first.substr(config_.prefix.size() + 1);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos && rest.compare(slash, std::string::npos, "/state") == 0) {
      Send(config_.prefix + "/" + rest.substr(0, slash) + "/stats", "", true);
    }
    held = published_.erase(held);
  }
}

bool MqttGateway::Start(std::string& error) {
  if (!CheckNames(runner_.GetConfig(), error)) return false;
  std::string password;
  if (!ReadPassword(config_, password, error)) return false;
  client_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    error = "mqtt: cannot make a client";
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(client_, OnConnect);
  mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
  mosquitto_message_v5_callback_set(client_, OnMessage);
  mosquitto_reconnect_delay_set(client_, 1, 30, true);
  const std::string stateTopic = config_.prefix + "/state";
  mosquitto_will_set_v5(client_, stateTopic.c_str(), 7, "offline", config_.qos, true, nullptr);
  if (!config_.user.empty()) {
    mosquitto_username_pw_set(client_, config_.user.c_str(), password.empty() ? nullptr : password.c_str());
  }
  if (config_.tls) {
    const int rc = mosquitto_tls_set(client_, config_.caFile.c_str(), nullptr,
                                     config_.certFile.empty() ? nullptr : config_.certFile.c_str(),
                                     config_.keyFile.empty() ? nullptr : config_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "mqtt: TLS files refused: " + std::string(mosquitto_strerror(rc));
      return false;
    }
  }
  // A broker that is not there yet is tried again by the network thread, with back-off.
  const int rc = mosquitto_connect_async(client_, config_.host.c_str(), config_.port, config_.keepAliveSeconds);
  if (rc == MOSQ_ERR_INVAL) {
    error = "mqtt: cannot connect to " + config_.host + ":" + std::to_string(config_.port);
    return false;
  }
  if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
    error = "mqtt: cannot start the network thread";
    return false;
  }
  started_ = true;
  pumpTimer_ = host_.Loop().CreateTimer([this] {
    Pump();
    host_.Loop().StartTimer(pumpTimer_, kPumpMs);
  });
  host_.Loop().StartTimer(pumpTimer_, kPumpMs);
  return true;
}

void MqttGateway::Pump() {
  std::deque<Inbound> arrived;
  {
    std::lock_guard<std::mutex> hold(inboxLock_);
    arrived.swap(inbox_);
  }
  for (const Inbound& inbound : arrived) {
    switch (inbound.kind) {
      case Inbound::Connected: {
        connected_ = true;
        published_.clear();  // a new session: everything is sent again
        const std::string filter = config_.prefix + "/+/+/+/set";
        mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), config_.qos, 0, nullptr);
        Send(config_.prefix + "/state", "online", true);
        Publish();
        break;
      }
      case Inbound::Refused:
        connected_ = false;
        failure_ = "mqtt: the broker at " + config_.host + ":" + std::to_string(config_.port) +
                   " refused the gateway: " + mosquitto_reason_string(inbound.code);
        break;
      case Inbound::Disconnected:
        connected_ = false;
        break;
      case Inbound::Message:
        if (!Failed()) HandleWrite(inbound);
        break;
    }
  }
}

bool MqttGateway::Send(const std::string& topic, const std::string& payload, bool retain,
                       const std::string& correlation) {
  if (!connected_ || Failed()) return false;
  mosquitto_property* properties = nullptr;
  if (!correlation.empty()) {
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
  }
  const int rc = mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                      config_.qos, retain, properties);
  mosquitto_property_free_all(&properties);
  return rc == MOSQ_ERR_SUCCESS;
}

std::string MqttGateway::TagTopic(const qvhost::TagConfig& tag) const {
  return config_.prefix + "/" + tag.channel + "/" + tag.unit + "/" + tag.name;
}

std::string MqttGateway::TagPayload(const std::string& name) const {
  const uint64_t now = host_.Loop().NowMs();
  const qvhost::TagValue& value = runner_.Values().at(name);
  const qvhost::Quality quality = runner_.QualityOf(name, now);
  const int32_t error = value.error < 0 ? 0 : value.error;
  return "{\"value\":" + (quality == qvhost::Quality::Pending ? std::string("null") : Quoted(value.text)) +
         ",\"quality\":" + Quoted(qvhost::QualityName(quality)) + ",\"error\":" + std::to_string(error) +
         ",\"error_name\":" + Quoted(qvhost::DriverErrorName(error)) +
         ",\"time\":" + (value.goodWallMs ? Quoted(IsoTime(value.goodWallMs)) : std::string("null")) + "}";
}

void MqttGateway::Publish() {
  if (!connected_ || Failed()) return;
  // A message changes when the value, its quality or its error does; the time alone does not.
  const auto publishChanged = [this](const std::string& topic, const std::string& payload, const std::string& key) {
    auto& held = published_[topic];
    if (held == key) return;
    if (Send(topic, payload, true)) held = key;
  };
  for (const qvhost::TagConfig& tag : runner_.GetConfig().tags) {
    if (runner_.Values().find(tag.name) == runner_.Values().end()) continue;
    const std::string payload = TagPayload(tag.name);
    const std::string key = payload.substr(0, payload.rfind(",\"time\":"));
    publishChanged(TagTopic(tag), payload, key);
  }
  for (const auto& [key, unit] : runner_.Units()) {
    const std::string state = qvhost::UnitStateName(unit.state);
    publishChanged(config_.prefix + "/" + unit.channel + "/" + unit.unit + "/state", state, state);
  }
  for (const qvhost::ChannelConfig& channel : runner_.GetConfig().channels) {
    // A line that goes is opened again by the host, with back-off, until it is back.
    const std::string state = host_.LineUp(runner_.ChannelNumber(channel.name)) ? "up" : "reconnecting";
    publishChanged(config_.prefix + "/" + channel.name + "/state", state, state);
  }
  const uint64_t now = host_.Loop().NowMs();
  if (lastStatisticsMs_ == 0 || now - lastStatisticsMs_ >= kStatisticsPeriodMs) {
    lastStatisticsMs_ = now;
    PublishStatistics();
  }
}

void MqttGateway::PublishStatistics() {
  for (const qvhost::ChannelConfig& channel : runner_.GetConfig().channels) {
    const int number = runner_.ChannelNumber(channel.name);
    if (number < 0) continue;
    const DriverStats stats = host_.Statistics(number);
    std::string payload = "{";
    for (int i = 0; i < kStatCounters; ++i) {
      const char* label = host_.Info()->statLabels[i];
      payload += (i ? "," : "") + Quoted(label ? std::string(label, strnlen(label, 64)) : std::string()) + ":" +
                 std::to_string(StatCounter(stats, i));
    }
    payload += "}";
    Send(config_.prefix + "/" + channel.name + "/stats", payload, true);
  }
}

void MqttGateway::Answer(const Inbound& request, const std::string& payload) {
  Send(request.topic + "/result", payload, false, request.correlation);
  if (!request.responseTopic.empty() && request.responseTopic.find_first_of("+#") == std::string::npos) {
    Send(request.responseTopic, payload, false, request.correlation);
  }
}

void MqttGateway::HandleWrite(const Inbound& message) {
  // <prefix>/<channel>/<unit>/<tag>/set
  const std::string head = config_.prefix + "/";
  if (message.topic.compare(0, head.size(), head) != 0) return;
  std::vector<std::string> levels;
  size_t start = head.size();
  while (true) {
    const size_t slash = message.topic.find('/', start);
    levels.push_back(message.topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (levels.size() != 4 || levels[3] != "set") return;
  const std::string refusal = "{\"tag\":" + Quoted(levels[2]) + ",\"value\":" + Quoted(message.payload) +
                              ",\"result\":\"refused\",\"message\":";
  const qvhost::TagConfig* tag = nullptr;
  for (const qvhost::TagConfig& candidate : runner_.GetConfig().tags) {
    if (candidate.name == levels[2] && candidate.channel == levels[0] && candidate.unit == levels[1]) tag = &candidate;
  }
  if (tag == nullptr) return Answer(message, refusal + Quoted("no such tag on this gateway") + "}");
  if (!config_.writes)
    return Answer(message, refusal + Quoted("writes are off on this gateway (writes = yes turns them on)") + "}");
  if (!tag->writable)
    return Answer(message, refusal + Quoted("tag " + tag->name + " is not writable (writable = no)") + "}");
  std::string error;
  if (!qvhost::CheckWriteValue(*tag, message.payload, error)) return Answer(message, refusal + Quoted(error) + "}");
  if (writesInFlight_ >= kWritesInFlight) {
    return Answer(message,
                  refusal + Quoted("too many writes in flight (" + std::to_string(kWritesInFlight) + ")") + "}");
  }
  const std::string name = tag->name;
  const std::string value = message.payload;
  const bool issued = runner_.Write(
      name, value,
      [this, alive = std::weak_ptr<bool>(alive_), message, name, value](int32_t code) {
        if (alive.expired()) return;  // completed while the session closed, after the gateway
        --writesInFlight_;
        std::string payload = "{\"tag\":" + Quoted(name) + ",\"value\":" + Quoted(value);
        if (code == 0) {
          payload += ",\"result\":\"done\",\"error\":0,\"error_name\":\"NO_ERROR\"}";
        } else {
          payload += ",\"result\":\"error\",\"error\":" + std::to_string(code) +
                     ",\"error_name\":" + Quoted(qvhost::DriverErrorName(code)) +
                     ",\"message\":" + Quoted(qvhost::DriverErrorText(code)) + "}";
        }
        Answer(message, payload);
      },
      error);
  if (issued) {
    ++writesInFlight_;
  } else {
    Answer(message, refusal + Quoted(error) + "}");
  }
}

void MqttGateway::Stop() {
  if (!started_) return;
  started_ = false;
  // The broker publishes the last will ("offline") on a disconnect that asks for it.
  mosquitto_disconnect_v5(client_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
  mosquitto_loop_stop(client_, false);
}

}  // namespace qvcmd
