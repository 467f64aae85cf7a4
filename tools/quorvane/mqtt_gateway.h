// `run` as a gateway: the tags, their units and lines published to an MQTT broker, and writes taken
// from it. The client library's network thread only queues what arrives; everything else runs on
// the host's event loop.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "publish_filter.h"
#include "set_intake.h"
#include "tags.h"

struct mosquitto;

namespace qvcmd {

class MqttGateway {
 public:
  MqttGateway(const qvhost::MqttConfig& config, qvhost::Host& host, qvhost::TagRunner& runner);
  ~MqttGateway();
  MqttGateway(const MqttGateway&) = delete;
  MqttGateway& operator=(const MqttGateway&) = delete;

  // Connects in the background (and again after every loss, with back-off). False with a message
  // when the configuration cannot be used (a password file that cannot be read, names that cannot
  // be topics, TLS files the library refuses).
  bool Start(std::string& error);
  // Publishes what changed since the last call: tag values and qualities, unit and line states, and
  // every 10 s the statistics. Everything while a connection has just been made.
  void Publish();
  // Set once the broker has refused the gateway for good (credentials, authorisation); Publish and
  // writes stop, and Failure() says why.
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // Marks the gateway off line on the broker and disconnects.
  void Stop();
  // Where the gateway says what happened to its connection (a lost one, a takeover, with the
  // broker's reason); standard error when not set.
  std::function<void(const std::string&)> onNotice;

  static constexpr uint32_t kStatisticsPeriodMs = 10000;
  static constexpr uint32_t kPumpMs = 50;
  // A client that floods the set topics is not allowed to grow the gateway without bound: while the
  // inbox is full the network thread waits for the loop to empty it (so the broker holds the rest,
  // and every message that reaches the gateway is answered), and writes beyond those in flight are
  // refused.
  static constexpr size_t kInboxLimit = 1024;
  static constexpr int kWritesInFlight = 32;

  // What the network thread hands over.
  struct Inbound {
    enum Kind { Connected, Refused, Disconnected, Message } kind;
    int code = 0;
    std::string reason;  // the broker's reason string, when it gave one
    SetMessage message;
  };
  void Queue(Inbound inbound);

 private:
  void Pump();
  void HandleWrite(const SetMessage& message);
  void Answer(const SetMessage& request, const std::string& payload);
  void Notice(const std::string& text);
  std::string Broker() const;
  bool Send(const std::string& topic, const std::string& payload, bool retain, const std::string& correlation = "");
  std::string TagTopic(const qvhost::TagConfig& tag) const;
  std::string TagPayload(const std::string& name) const;
  void PublishStatistics();

  qvhost::MqttConfig config_;
  qvhost::Host& host_;
  qvhost::TagRunner& runner_;
  mosquitto* client_ = nullptr;
  int pumpTimer_ = -1;
  bool connected_ = false;
  bool everConnected_ = false;
  bool started_ = false;
  std::unique_ptr<SetIntake> intake_;
  std::thread connector_;  // the first connect, off the loop; the library's thread does the rest
  std::string failure_;
  uint64_t lastStatisticsMs_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // writes' completions check it
  int writesInFlight_ = 0;
  std::map<std::string, std::string> published_;  // topic -> the payload it holds, what changed is sent again
  qvhost::TagChanges changes_;                    // which tags' values are due (deadband, publish interval)
  std::vector<std::string> metas_;                // by tag place: what its value means (retained), or empty

  std::mutex inboxLock_;
  std::condition_variable inboxRoom_;
  bool stopping_ = false;      // a network thread waiting for room gives up
  std::deque<Inbound> inbox_;  // filled by the network thread, emptied by Pump
};

}  // namespace qvcmd
