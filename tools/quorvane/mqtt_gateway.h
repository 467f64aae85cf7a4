// `run` as a gateway: the tags, their units and lines published to an MQTT broker, and writes taken
// from it. The client library's network thread only queues what arrives; everything else runs on
// the host's event loop.
#pragma once
#include <atomic>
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
#include "loop_wake.h"
#include "mqtt_config.h"
#include "mqtt_forwarder.h"
#include "mqtt_status.h"
#include "publish_filter.h"
#include "set_intake.h"
#include "tags.h"

struct mosquitto;

namespace qvcmd {

class MqttGateway {
 public:
  MqttGateway(const MqttConfig& config, qvhost::Host& host, qvhost::TagRunner& runner);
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
  // The connection to the broker: connecting (with why it is not connected), connected, refused.
  const MqttStatus& Status() const { return status_; }
  // Called on the event loop at every change of the status, with a message for a person.
  std::function<void(const MqttStatus&, const std::string& message)> onStatus;
  // Marks the gateway off line on the broker and disconnects.
  void Stop();
  // The store's counters (stored, forwarded, dropped, queued), for the statistics topic and any
  // other view of the gateway; inactive when there is no store or it failed.
  MqttStoreCounters StoreCounters() const { return forwarder_ ? forwarder_->Counters() : MqttStoreCounters{}; }
  // The configuration asks for a store (store = yes), whether or not it could be used.
  bool StoreWanted() const { return config_.store; }
  // Where the gateway says what happened to its connection (a lost one, a takeover, with the
  // broker's reason); standard error when not set.
  std::function<void(const std::string&)> onNotice;
  // After a reload that kept the connection: the retained messages of tags, units and lines that
  // are no longer configured are taken off the broker.
  void ClearGone();
  // After a reload that changed the tags but kept the connection: what the gateway keeps a tag (its
  // set topic, its change state, its meaning) is made again from the runner's tags.
  void TagsChanged();
  // Every channel and tag name must be one topic level.
  static bool CheckNames(const qvhost::Config& config, std::string& error);
  // The password and the TLS files the section names can be read, as Start reads them.
  static bool CheckSecrets(const MqttConfig& config, std::string& error);

  static constexpr uint32_t kStatisticsPeriodMs = 10000;
  static constexpr uint32_t kPumpMs = 50;
  static constexpr uint32_t kStopWaitMs = 2000;  // at most, for the acknowledgements of stored changes
  // A client that floods the set topics is not allowed to grow the gateway without bound: while the
  // inbox is full the network thread waits for the loop to empty it (so the broker holds the rest,
  // and every message that reaches the gateway is answered), and writes beyond those in flight are
  // refused.
  static constexpr size_t kInboxLimit = 1024;
  static constexpr int kWritesInFlight = 32;
  // A connection that cannot be made, or is lost, is tried again after 1 s, doubling to 30 s; one
  // whose broker has not answered in kAnswerSeconds counts as failed.
  static constexpr uint32_t kRetryFirstSeconds = 1;
  static constexpr uint32_t kRetryLastSeconds = 30;
  static constexpr uint32_t kAnswerSeconds = 10;
  static constexpr int kLoopWaitMs = 100;
  static constexpr int kDisconnectPasses = 20;  // of kLoopWaitMs: how long a disconnect may take to go out

  // What the network thread hands over.
  struct Inbound {
    enum Kind { Connected, Refused, ConnectFailed, Lost, Message, Acknowledged } kind;
    int code = 0;               // Acknowledged: the message id
    int reason = 0;             // Acknowledged: the broker's reason code
    uint32_t retrySeconds = 0;  // ConnectFailed, Lost: when it is tried again
    std::string payload;        // ConnectFailed, Lost: why
    SetMessage message;
  };
  void Queue(Inbound inbound);
  // On the network thread: the broker's answer to a connection (0: connected), and the library's
  // error messages (TLS errors are told only there).
  void ConnectAnswered(bool up, bool refused) {
    sessionUp_.store(up);
    if (refused) refused_.store(true);
  }
  void NoteLibraryError(const char* text);
  // On the network thread: what the broker or the library said when the connection closed.
  void NoteDisconnect(int code, const std::string& reasonString);

 private:
  void Pump();
  void HandleWrite(const SetMessage& message);
  void Answer(const SetMessage& request, const std::string& payload);
  void Notice(const std::string& text);
  bool Send(const std::string& topic, const std::string& payload, bool retain, const std::string& correlation = "");
  std::string TagTopic(const qvhost::TagConfig& tag) const;
  std::string TagPayload(const std::string& name) const;
  void PublishStatistics();
  void NetworkLoop();
  void WaitBeforeRetry(uint32_t seconds);
  std::string FailureText(int rc, int savedErrno);
  void SetStatus(MqttState state, const std::string& reason, const std::string& message);
  std::string Broker() const;
  bool OpenStore();
  void StoreTagChanges();

  MqttConfig config_;
  qvhost::Host& host_;
  qvhost::TagRunner& runner_;
  mosquitto* client_ = nullptr;
  int pumpTimer_ = -1;
  bool connected_ = false;
  bool started_ = false;
  std::unique_ptr<SetIntake> intake_;
  std::string failure_;
  uint64_t lastStatisticsMs_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // writes' completions check it
  int writesInFlight_ = 0;
  std::map<std::string, std::string> published_;  // topic -> the payload it holds, what changed is sent again
  qvhost::TagChanges changes_;                    // which tags' values are due (deadband, publish interval)
  std::vector<std::string> metas_;                // by tag place: what its value means (retained), or empty
  std::unique_ptr<MqttForwarder> forwarder_;      // store = yes: tag messages go through the store

  std::mutex inboxLock_;
  std::condition_variable inboxRoom_;
  std::deque<Inbound> inbox_;  // filled by the network thread, emptied by Pump
  // What the network thread queues is pumped at once, not at the next pump tick: a write goes to
  // its line without waiting for the loop.
  std::unique_ptr<qvhost::LoopWake> inboxWake_;
  MqttStatus status_;

  std::thread network_;
  std::atomic<bool> stopping_{false};  // set by Stop: the network thread ends, one waiting for room gives up
  std::atomic<bool> refused_{false};
  std::atomic<bool> sessionUp_{false};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::mutex logLock_;
  std::string lastLibraryError_;
  int disconnectCode_ = -1;  // the last close's code and reason string (-1: none yet), under logLock_
  std::string disconnectReason_;
  // Why a connection that was up has gone, in words, with the broker's reason where it gave one.
  std::string LostText(int rc, int savedErrno);
};

}  // namespace qvcmd
