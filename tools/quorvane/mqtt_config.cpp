#include "mqtt_config.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "typed_text.h"
#include "utf8_text.h"

namespace qvcmd {
namespace {

bool HasPrefix(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; false for anything else.
bool ParseBrokerUrl(const std::string& url, MqttConfig& mqtt) {
  std::string rest;
  if (HasPrefix(url, "mqtt://")) {
    mqtt.tls = false;
    mqtt.port = 1883;
    rest = url.substr(7);
  } else if (HasPrefix(url, "mqtts://")) {
    mqtt.tls = true;
    mqtt.port = 8883;
    rest = url.substr(8);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    long port = 0;
    if (!qvhost::ParseInteger(rest.substr(colon + 1), port) || port < 1 || port > 65535) return false;
    mqtt.port = static_cast<int>(port);
    rest.resize(colon);
  }
  if (rest.empty() || rest.find_first_of("/@ ") != std::string::npos) return false;
  mqtt.host = rest;
  return true;
}

const std::vector<std::string>& MqttKeyNames() {
  static const std::vector<std::string> names = {"url",
                                                 "client_id",
                                                 "user",
                                                 "password_file",
                                                 "password_env",
                                                 "ca_file",
                                                 "cert_file",
                                                 "key_file",
                                                 "name",
                                                 "prefix",
                                                 "response_prefix",
                                                 "qos",
                                                 "keepalive",
                                                 "writes",
                                                 "required",
                                                 "store",
                                                 "store_file",
                                                 "store_limit",
                                                 "store_when_full",
                                                 "store_replay_rate"};
  return names;
}

bool ReadBroker(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error) {
  const std::string url = keys.Text("url");
  if (!url.empty() && !ParseBrokerUrl(url, mqtt)) {
    error = keys.Where("url") + "url = '" + url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  return true;
}

// The login and the TLS files.
bool ReadCredentials(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error) {
  mqtt.user = keys.Text("user");
  mqtt.passwordFile = keys.Text("password_file");
  mqtt.passwordEnv = keys.Text("password_env");
  if (!mqtt.passwordFile.empty() && !mqtt.passwordEnv.empty()) {
    error = keys.Where("password_env") + "give password_file or password_env, not both";
    return false;
  }
  if ((!mqtt.passwordFile.empty() || !mqtt.passwordEnv.empty()) && mqtt.user.empty()) {
    error = keys.Where("user") + "a password needs a user";
    return false;
  }
  mqtt.caFile = keys.Text("ca_file");
  mqtt.certFile = keys.Text("cert_file");
  mqtt.keyFile = keys.Text("key_file");
  if (mqtt.tls && mqtt.caFile.empty()) {
    error = keys.Where("url") + "mqtts:// needs ca_file";
    return false;
  }
  if (mqtt.certFile.empty() != mqtt.keyFile.empty()) {
    error = keys.Where(mqtt.certFile.empty() ? "key_file" : "cert_file") + "cert_file and key_file go together";
    return false;
  }
  return true;
}

// A topic prefix a broker carries well: not one it keeps to itself ('$'), UTF-8 without controls.
bool GoodTopicStart(const std::string& prefix) { return prefix[0] != '$' && qvhost::PrintableUtf8(prefix); }

// The gateway's name, its topic tree and the response topics it allows.
bool ReadNames(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error) {
  mqtt.name = keys.Text("name");
  mqtt.prefix = keys.Text("prefix");
  mqtt.clientId = keys.Text("client_id");
  FillMqttNames(mqtt);
  if (mqtt.name.find_first_of("/+#") != std::string::npos) {
    error = keys.Where("name") + "name = '" + mqtt.name + "' must not hold '/', '+' or '#'";
    return false;
  }
  if (mqtt.prefix.find_first_of("+#") != std::string::npos || mqtt.prefix.back() == '/') {
    error = keys.Where("prefix") + "prefix = '" + mqtt.prefix + "' must not hold '+' or '#' or end with '/'";
    return false;
  }
  if (!GoodTopicStart(mqtt.prefix)) {
    error = keys.Where(keys.Text("prefix").empty() ? "name" : "prefix") + "prefix '" +
            qvhost::VisibleText(mqtt.prefix) + "' must not start with '$' and must be UTF-8 without control characters";
    return false;
  }
  mqtt.responsePrefix = keys.Text("response_prefix");
  const std::string& answers = mqtt.responsePrefix;
  if (answers.empty()) return true;
  if (answers.find_first_of("+#") != std::string::npos || answers.back() == '/' || !GoodTopicStart(answers)) {
    error = keys.Where("response_prefix") + "response_prefix = '" + qvhost::VisibleText(answers) +
            "' must not hold '+' or '#', start with '$' or end with '/', and must be UTF-8 without controls";
    return false;
  }
  if (answers == mqtt.prefix || answers.compare(0, mqtt.prefix.size() + 1, mqtt.prefix + "/") == 0) {
    error = keys.Where("response_prefix") + "response_prefix = '" + answers + "' lies in the gateway's own tree (" +
            mqtt.prefix + ")";
    return false;
  }
  return true;
}

bool ReadSession(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error) {
  long qos = mqtt.qos, keepAlive = mqtt.keepAliveSeconds;
  if (!keys.Int("qos", 0, 1, qos, error) || !keys.Int("keepalive", 5, 3600, keepAlive, error)) return false;
  mqtt.qos = static_cast<int>(qos);
  mqtt.keepAliveSeconds = static_cast<int>(keepAlive);
  return keys.YesNo("writes", mqtt.writes, error) && keys.YesNo("required", mqtt.required, error);
}

// The store of changes the broker has not acknowledged.
bool ReadStore(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error) {
  if (!keys.YesNo("store", mqtt.store, error)) return false;
  mqtt.storeFile = keys.Text("store_file");
  long limit = static_cast<long>(mqtt.storeLimit), rate = mqtt.storeReplayRate;
  if (!keys.Int("store_limit", 1, 10000000, limit, error) || !keys.Int("store_replay_rate", 1, 10000, rate, error))
    return false;
  mqtt.storeLimit = static_cast<uint64_t>(limit);
  mqtt.storeReplayRate = static_cast<int>(rate);
  const std::string full = keys.Text("store_when_full");
  if (!full.empty() && full != "drop_oldest" && full != "drop_newest") {
    error = keys.Where("store_when_full") + "store_when_full = '" + full + "' is not drop_oldest or drop_newest";
    return false;
  }
  mqtt.storeDropOldest = full != "drop_newest";
  if (mqtt.store && mqtt.qos == 0) {
    error = keys.Where("qos") + "store = yes needs qos = 1: a stored change goes only when the broker acknowledges it";
    return false;
  }
  return true;
}

}  // namespace

void FillMqttNames(MqttConfig& mqtt) {
  if (mqtt.name.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    mqtt.name = host[0] ? host : "gateway";
  }
  if (mqtt.prefix.empty()) mqtt.prefix = "quorvane/" + mqtt.name;
  if (mqtt.clientId.empty()) mqtt.clientId = "quorvane-" + mqtt.name;
}

bool ReadMqttSection(const qvhost::SectionKeys& keys, MqttConfig& mqtt, std::string& error) {
  if (keys.Has("password")) {
    error =
        keys.Where("password") + "a password is not written in the configuration: give password_file or password_env";
    return false;
  }
  if (!keys.OnlyKnown(MqttKeyNames(), error)) return false;
  mqtt.present = true;
  mqtt.line = keys.Line();
  return ReadBroker(keys, mqtt, error) && ReadCredentials(keys, mqtt, error) && ReadNames(keys, mqtt, error) &&
         ReadSession(keys, mqtt, error) && ReadStore(keys, mqtt, error);
}

}  // namespace qvcmd
