#include "mqtt_gateway.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "driver_errors.h"
#include "report.h"
#include "value_json.h"

namespace qvcmd {
namespace {

void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  MqttGateway::Inbound inbound{};
  // The broker's word on the credentials is final: trying again would only be refused again.
  const bool refused = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
                       rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED;
  auto* gateway = static_cast<MqttGateway*>(self);
  gateway->ConnectAnswered(rc == 0, refused);
  // Any other refusal ends the connection: the network thread says why and tries again.
  if (rc != 0 && !refused) return;
  inbound.kind = rc == 0 ? MqttGateway::Inbound::Connected : MqttGateway::Inbound::Refused;
  inbound.code = rc;
  gateway->Queue(std::move(inbound));
}

std::string ReasonString(const mosquitto_property* properties) {
  std::string reason;
  char* text = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_REASON_STRING, &text, false) != nullptr) {
    reason.assign(text, strnlen(text, kEchoLimit * 4));
    std::free(text);
  }
  return reason;
}

void OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* properties) {
  static_cast<MqttGateway*>(self)->NoteDisconnect(rc, ReasonString(properties));
}

void OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level & MOSQ_LOG_ERR) static_cast<MqttGateway*>(self)->NoteLibraryError(text);
}

void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
  MqttGateway::Inbound inbound{};
  inbound.kind = MqttGateway::Inbound::Acknowledged;
  inbound.code = mid;
  inbound.reason = reason;
  static_cast<MqttGateway*>(self)->Queue(std::move(inbound));
}

// Runs on the network thread: only copies what the loop needs, and no payload over the limit.
void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* properties) {
  MqttGateway::Inbound inbound{};
  inbound.kind = MqttGateway::Inbound::Message;
  SetMessage& set = inbound.message;
  set.topic = message->topic ? message->topic : "";
  set.retained = message->retain;
  set.payloadBytes = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
  if (message->payload != nullptr && set.payloadBytes > 0) {
    // Of a payload over the limit, only what its refusal echoes (and one byte to show the cut).
    const size_t kept = set.payloadBytes <= kSetPayloadLimit ? set.payloadBytes : kEchoLimit + 1;
    set.payload.assign(static_cast<const char*>(message->payload), kept);
  }
  void* correlation = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) != nullptr) {
    set.correlation.assign(static_cast<const char*>(correlation), length);
    std::free(correlation);
  }
  char* responseTopic = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) != nullptr) {
    set.responseTopic.assign(responseTopic, strnlen(responseTopic, kResponseTopicLimit + 1));
    std::free(responseTopic);
  }
  static_cast<MqttGateway*>(self)->Queue(std::move(inbound));
}

// What the broker said when it closed the connection: an MQTT 5 reason code (128 and up), or the
// library's word for a connection that went without one.
std::string DisconnectReason(int code, const std::string& reasonString) {
  std::string text = code >= 128 ? mosquitto_reason_string(code) : mosquitto_strerror(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!reasonString.empty()) text += " (" + reasonString + ")";
  return text;
}

// A name that can stand as one level of a topic.
bool TopicLevel(const std::string& name) { return !name.empty() && name.find_first_of("/+#") == std::string::npos; }

bool ReadPassword(const MqttConfig& config, std::string& password, std::string& error) {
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

// What makes a tag's message a change: the value, its quality or its error; the time alone does not.
std::string ChangeKey(const std::string& payload) { return payload.substr(0, payload.rfind(",\"time\":")); }

// The most a network thread waits for room in the inbox at a time before it looks again.
constexpr auto kInboxWait = std::chrono::milliseconds(200);

}  // namespace

MqttGateway::MqttGateway(const MqttConfig& config, qvhost::Host& host, qvhost::TagRunner& runner)
    : config_(config), host_(host), runner_(runner), changes_(runner.GetConfig().tags) {
  mosquitto_lib_init();
  for (const qvhost::TagConfig& tag : runner.GetConfig().tags) metas_.push_back(EngineeringMeta(tag.engineering));
}

MqttGateway::~MqttGateway() {
  alive_.reset();
  if (started_) Stop();
  if (network_.joinable()) network_.join();
  if (client_ != nullptr) mosquitto_destroy(client_);
  if (pumpTimer_ >= 0) host_.Loop().DeleteTimer(pumpTimer_);
  mosquitto_lib_cleanup();
}

void MqttGateway::Queue(Inbound inbound) {
  std::unique_lock<std::mutex> hold(inboxLock_);
  while (inbound.kind == Inbound::Message && inbox_.size() >= kInboxLimit && !stopping_) {
    inboxRoom_.wait_for(hold, kInboxWait);
  }
  if (stopping_ && inbound.kind == Inbound::Message) return;
  inbox_.push_back(std::move(inbound));
  if (inboxWake_) inboxWake_->Signal();
}

void MqttGateway::Notice(const std::string& text) {
  if (onNotice) {
    onNotice(text);
  } else {
    std::fprintf(stderr, "quorvane: %s\n", text.c_str());
  }
}

std::string MqttGateway::Broker() const { return config_.host + ":" + std::to_string(config_.port); }

void MqttGateway::NoteDisconnect(int code, const std::string& reasonString) {
  std::lock_guard<std::mutex> hold(logLock_);
  disconnectCode_ = code;
  disconnectReason_ = reasonString;
}

std::string MqttGateway::LostText(int rc, int savedErrno) {
  int code = -1;
  std::string reasonString;
  {
    std::lock_guard<std::mutex> hold(logLock_);
    code = disconnectCode_;
    reasonString = disconnectReason_;
  }
  if (code < 0) return FailureText(rc, savedErrno);
  std::string text = DisconnectReason(code, reasonString);
  // A broker that gives no reason (mosquitto 2.0 closes a taken-over session without one) may still
  // have let another client in under the gateway's client id.
  if (code == MQTT_RC_SESSION_TAKEN_OVER) {
    text += "; another client connected with this gateway's client id '" + config_.clientId + "'";
  } else if (code < 128) {
    text += " (or another client connected with this gateway's client id '" + config_.clientId + "')";
  }
  return text;
}

void MqttGateway::TagsChanged() {
  const std::vector<qvhost::TagConfig>& tags = runner_.GetConfig().tags;
  intake_ = std::make_unique<SetIntake>(config_.prefix, config_.responsePrefix, config_.writes, tags);
  changes_ = qvhost::TagChanges(tags);
  metas_.clear();
  for (const qvhost::TagConfig& tag : tags) metas_.push_back(EngineeringMeta(tag.engineering));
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
  const std::vector<qvhost::TagConfig>& tags = runner_.GetConfig().tags;
  for (size_t place = 0; place < tags.size(); ++place) {
    current.insert(TagTopic(tags[place]));
    if (place < metas_.size() && !metas_[place].empty()) current.insert(TagTopic(tags[place]) + "/meta");
  }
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

bool MqttGateway::CheckSecrets(const MqttConfig& config, std::string& error) {
  std::string password;
  if (!ReadPassword(config, password, error)) return false;
  if (!config.tls) return true;
  for (const std::string* path : {&config.caFile, &config.certFile, &config.keyFile}) {
    if (!path->empty() && !std::ifstream(*path)) {
      error = "mqtt: cannot read the TLS file " + *path;
      return false;
    }
  }
  return true;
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
  mosquitto_threaded_set(client_, true);
  mosquitto_connect_v5_callback_set(client_, OnConnect);
  mosquitto_message_v5_callback_set(client_, OnMessage);
  mosquitto_log_callback_set(client_, OnLog);
  mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
  mosquitto_publish_v5_callback_set(client_, OnPublish);
  if (config_.store) OpenStore();  // a store that cannot be used is said, and the gateway goes on without it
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
  intake_ =
      std::make_unique<SetIntake>(config_.prefix, config_.responsePrefix, config_.writes, runner_.GetConfig().tags);
  // A broker that is not there yet is tried again by the network thread, with back-off.
  status_.broker = Broker();
  inboxWake_ = std::make_unique<qvhost::LoopWake>(host_.Loop(), [this] { Pump(); });
  network_ = std::thread([this] { NetworkLoop(); });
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
  inboxRoom_.notify_all();
  for (const Inbound& inbound : arrived) {
    switch (inbound.kind) {
      case Inbound::Connected: {
        connected_ = true;
        SetStatus(MqttState::Connected, "",
                  "mqtt: connected to the broker at " + Broker() + (status_.everConnected ? " again" : "") +
                      (status_.failures > 0 ? " after " + std::to_string(status_.failures) + " failed attempts" : ""));
        status_.everConnected = true;
        status_.failures = 0;
        published_.clear();  // a new session: everything is sent again
        changes_.Forget();
        // Set messages the broker keeps (retained) are never sent, nor the gateway's own.
        const std::string filter = intake_->Filter();
        mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), config_.qos,
                               MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
        Send(config_.prefix + "/state", "online", true);
        if (forwarder_) {
          forwarder_->Connected(host_.Loop().NowMs());
          if (!Failed()) forwarder_->Service(host_.Loop().NowMs(), true);  // the replay before any new change
        }
        Publish();
        break;
      }
      case Inbound::Refused:
        connected_ = false;
        failure_ = "mqtt: the broker at " + Broker() + " refused the gateway: " + mosquitto_reason_string(inbound.code);
        SetStatus(MqttState::Refused, mosquitto_reason_string(inbound.code), "");
        break;
      case Inbound::ConnectFailed: {
        connected_ = false;
        ++status_.failures;
        // Said at once, and again only when the reason changes: the tries go on with back-off.
        const bool news = status_.failures == 1 || status_.reason != inbound.payload;
        SetStatus(MqttState::Connecting, inbound.payload,
                  news ? "mqtt: cannot connect to the broker at " + Broker() + ": " + inbound.payload +
                             "; trying again in " + std::to_string(inbound.retrySeconds) + " s, then with back-off"
                       : "");
        break;
      }
      case Inbound::Lost:
        connected_ = false;
        status_.failures = 0;
        SetStatus(MqttState::Connecting, "lost: " + inbound.payload,
                  "mqtt: lost the connection to the broker at " + Broker() + ": " + inbound.payload +
                      "; connecting again in " + std::to_string(inbound.retrySeconds) + " s");
        break;
      case Inbound::Message:
        if (!Failed()) HandleWrite(inbound.message);
        break;
      case Inbound::Acknowledged:
        if (forwarder_) forwarder_->Acknowledged(inbound.code, inbound.reason);
        break;
    }
  }
  if (forwarder_ && !Failed()) forwarder_->Service(host_.Loop().NowMs(), connected_);
}

bool MqttGateway::OpenStore() {
  MqttStoreOptions options;
  options.path = config_.storeFile.empty() ? DefaultStorePath(config_.name) : config_.storeFile;
  options.limit = config_.storeLimit;
  options.dropOldest = config_.storeDropOldest;
  if (config_.storeFile.empty()) MakeDirectoriesFor(options.path);
  const auto say = [this](const std::string& text) { Notice(text); };
  std::string error;
  std::unique_ptr<MqttStore> store = MqttStore::Open(options, error);
  if (store == nullptr) {
    say("mqtt: store " + error + "; publishing live values without the store");
    return false;
  }
  // Tag messages are retained and go at QoS 1 whatever their origin; a replay says so in a user property.
  const auto publish = [this](const std::string& topic, const std::string& payload, bool replay, int& mid) {
    mosquitto_property* properties = nullptr;
    if (replay) mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "replay", "true");
    const int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        1, true, properties);
    mosquitto_property_free_all(&properties);
    // Without a connection the client keeps a QoS 1 message and sends it once connected again.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) return MqttForwarder::Sent::Handed;
    if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET) return MqttForwarder::Sent::Refused;
    return MqttForwarder::Sent::Later;
  };
  forwarder_ = std::make_unique<MqttForwarder>(std::move(store), config_.storeReplayRate, publish, say);
  return true;
}

// A tag's change goes to the store when it is due (its quality or error changed, or its value moved
// beyond its deadband), as it would go to the broker. What makes it a change is its payload without
// the time, so a value the store already holds is not stored twice (nor a publish interval's repeat
// of an unchanged value: the broker keeps the latest, retained).
void MqttGateway::StoreTagChanges() {
  const int64_t now = WallClockMs();
  const uint64_t nowMs = host_.Loop().NowMs();
  forwarder_->BeginChanges();
  for (const qvhost::TagConfig& tag : runner_.GetConfig().tags) {
    auto value = runner_.Values().find(tag.name);
    if (value == runner_.Values().end()) continue;
    const qvhost::Quality quality = runner_.QualityOf(tag.name, nowMs);
    const int32_t error = runner_.ErrorOf(tag.name, nowMs);
    if (!changes_.Due(tag.name, value->second, quality, error, nowMs)) continue;
    const std::string payload = TagPayload(tag.name);
    const std::string topic = TagTopic(tag);
    forwarder_->Change(topic, payload, ChangeKey(payload), value->second.goodWallMs, now);
    changes_.Sent(tag.name, value->second, quality, error, nowMs);
    published_[topic] = payload;
  }
  forwarder_->EndChanges();
  forwarder_->Service(host_.Loop().NowMs(), connected_);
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
  // The property list still belongs to the caller after the publish, so it is freed whatever the
  // result. Success means that the library took the message, not that the broker has it.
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
  const int32_t error = runner_.ErrorOf(name, now);
  // Why a value is not good, as the JSON lines say it (a text that changes with the state only).
  const std::string reason = runner_.ReasonOf(name, now);
  const bool pending = quality == qvhost::Quality::Pending;
  std::string payload = "{\"value\":" + (pending ? std::string("null") : Quoted(value.text)) +
                        ",\"quality\":" + Quoted(qvhost::QualityName(quality)) + ",\"error\":" + std::to_string(error) +
                        ",\"error_name\":" + Quoted(qvhost::DriverErrorName(error)) +
                        (reason.empty() ? std::string() : ",\"reason\":" + Quoted(reason)) +
                        ",\"time\":" + (value.goodWallMs ? Quoted(IsoTime(value.goodWallMs)) : std::string("null"));
  if (const qvhost::TagConfig* tag = runner_.TagNamed(name)) {
    AppendEngineeringFields(payload, tag->engineering, pending ? nullptr : &value.raw);
  }
  return payload + "}";
}

void MqttGateway::Publish() {
  if (forwarder_ && forwarder_->Active() && !Failed()) StoreTagChanges();  // while the broker is away too
  if (!connected_ || Failed()) return;
  // A message changes when the value, its quality or its error does; the time alone does not.
  const auto publishChanged = [this](const std::string& topic, const std::string& payload, const std::string& key) {
    auto& held = published_[topic];
    if (held == key) return;
    if (Send(topic, payload, true)) held = key;
  };
  // A tag's value goes when its change is due: its quality or error changed, its value moved beyond
  // its deadband, or its publish interval has passed.
  const uint64_t nowMs = host_.Loop().NowMs();
  for (const qvhost::TagConfig& tag : runner_.GetConfig().tags) {
    if (forwarder_ && forwarder_->Active()) break;  // the store sends them
    const auto value = runner_.Values().find(tag.name);
    if (value == runner_.Values().end()) continue;
    const qvhost::Quality quality = runner_.QualityOf(tag.name, nowMs);
    const int32_t error = runner_.ErrorOf(tag.name, nowMs);
    if (!changes_.Due(tag.name, value->second, quality, error, nowMs)) continue;
    const std::string topic = TagTopic(tag);
    const std::string payload = TagPayload(tag.name);
    if (!Send(topic, payload, true)) continue;
    changes_.Sent(tag.name, value->second, quality, error, nowMs);
    published_[topic] = payload;  // what a reload that removes the tag takes off the broker
  }
  const std::vector<qvhost::TagConfig>& tags = runner_.GetConfig().tags;
  for (size_t place = 0; place < tags.size(); ++place) {
    if (!metas_[place].empty()) publishChanged(TagTopic(tags[place]) + "/meta", metas_[place], metas_[place]);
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
      if (i) payload += ',';
      payload += Quoted(label ? std::string(label, strnlen(label, 64)) : std::string());
      payload += ':';
      payload += std::to_string(StatCounter(stats, i));
    }
    payload += "}";
    Send(config_.prefix + "/" + channel.name + "/stats", payload, true);
  }
  if (config_.store) {
    const MqttStoreCounters store = StoreCounters();
    Send(config_.prefix + "/stats",
         std::string("{\"store\":{\"active\":") + (store.active ? "true" : "false") +
             ",\"queued\":" + std::to_string(store.queued) + ",\"stored\":" + std::to_string(store.stored) +
             ",\"forwarded\":" + std::to_string(store.forwarded) + ",\"dropped\":" + std::to_string(store.dropped) +
             "}}",
         true);
  }
}

void MqttGateway::Answer(const SetMessage& request, const std::string& payload) {
  for (const std::string& topic : intake_->AnswerTopics(request)) Send(topic, payload, false, request.correlation);
}

void MqttGateway::HandleWrite(const SetMessage& message) {
  const SetDecision decision = intake_->Decide(message);
  if (decision.action == SetDecision::Action::Ignore) return;
  if (decision.action == SetDecision::Action::Refuse) {
    return Answer(message, RefusalAnswer(decision.tagName, message.payload, decision.reason));
  }
  if (writesInFlight_ >= kWritesInFlight) {
    return Answer(message, RefusalAnswer(decision.tagName, message.payload,
                                         "too many writes in flight (" + std::to_string(kWritesInFlight) + ")"));
  }
  const qvhost::TagConfig* tag = decision.tag;
  const std::string name = tag->name;
  const std::string value = message.payload;
  std::string error;
  // An engineering value's result says the raw value it was written as.
  std::string raw;
  const std::string rawField = tag->engineering.ShapesValue() && qvhost::RawWriteText(*tag, value, raw, error)
                                   ? "\"raw\":" + Quoted(raw) + ","
                                   : "";
  const bool issued = runner_.Write(
      name, value,
      [this, alive = std::weak_ptr<bool>(alive_), message, name, rawField](int32_t code) {
        if (alive.expired()) return;  // completed while the session closed, after the gateway
        --writesInFlight_;
        std::string payload = AnswerHead(name, message.payload) + rawField;
        if (code == 0) {
          payload += "\"result\":\"done\",\"error\":0,\"error_name\":\"NO_ERROR\"}";
        } else {
          payload += "\"result\":\"error\",\"error\":" + std::to_string(code) +
                     ",\"error_name\":" + Quoted(qvhost::DriverErrorName(code)) +
                     ",\"message\":" + Quoted(qvhost::DriverErrorText(code)) + "}";
        }
        Answer(message, payload);
      },
      error);
  if (issued) {
    ++writesInFlight_;
  } else {
    Answer(message, RefusalAnswer(name, message.payload, error));
  }
}

// A message only for news: a retry that fails for the same reason changes the count alone.
void MqttGateway::SetStatus(MqttState state, const std::string& reason, const std::string& message) {
  status_.state = state;
  status_.reason = reason;
  if (onStatus && !message.empty()) onStatus(status_, message);
}

void MqttGateway::Stop() {
  if (!started_) return;
  started_ = false;
  // Stored changes awaiting their acknowledgement get a moment to have it, so the next start does
  // not send them again.
  for (uint32_t waited = 0; forwarder_ && connected_ && forwarder_->InFlight() > 0 && waited < kStopWaitMs;
       waited += kPumpMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPumpMs));
    Pump();
  }
  {
    std::lock_guard<std::mutex> hold(inboxLock_);
    stopping_.store(true);
  }
  inboxRoom_.notify_all();
  { std::lock_guard<std::mutex> hold(wakeLock_); }
  wake_.notify_all();
  // The broker publishes the last will ("offline") on a disconnect that asks for it.
  mosquitto_disconnect_v5(client_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
  if (network_.joinable()) network_.join();
}

}  // namespace qvcmd
