// Store and forward for the gateway's tag messages: every change goes into the store first and
// leaves it only when the broker has acknowledged it, so nothing is lost while the broker is away,
// while a publish waits for its acknowledgement, or when the gateway dies. Changes go to the broker
// in the order they were seen; those stored before the current connection (the backlog) are marked
// as replayed and go at a bounded rate, the ones after them as soon as the backlog is through.
// Runs on the event loop's thread; the client library is reached only through the publisher.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt_store.h"

namespace qvcmd {

class MqttForwarder {
 public:
  enum class Sent {
    Handed,   // the client has it (and its message id): it goes, or goes again after a reconnect
    Later,    // not taken now: tried again on the next round
    Refused,  // can never go (too large for the broker): dropped and counted
  };
  using Publisher = std::function<Sent(const std::string& topic, const std::string& payload, bool replay, int& mid)>;
  using Messages = std::function<void(const std::string&)>;

  // Changes handed to the client and not yet acknowledged, at most: what bounds the duplicates.
  static constexpr size_t kInFlightWindow = 64;
  // A change the client took and the broker has not acknowledged after this long while connected is
  // handed again (the client lost it).
  static constexpr uint64_t kAckWaitMs = 30000;

  MqttForwarder(std::unique_ptr<MqttStore> store, int replayPerSecond, Publisher publisher, Messages messages);

  // A tag's message as it would be published now; key is what makes it a change (the payload
  // without its time). Stored when it differs from the topic's last one. Between BeginChanges and
  // EndChanges the changes of one scan go to the file in one transaction.
  void BeginChanges();
  void Change(const std::string& topic, const std::string& payload, const std::string& key, int64_t readWallMs,
              int64_t nowWallMs);
  void EndChanges();
  // A new connection: what is stored now is its backlog; a topic with nothing stored is stored
  // again at its next round, so the broker holds every current value. A Service right after it
  // hands the replay's first burst on.
  void Connected(uint64_t nowMs);
  void Acknowledged(int mid, int reason);
  // Removes what was acknowledged, then, when connected, hands changes to the client: the backlog
  // within the rate, the rest at once.
  void Service(uint64_t nowMs, bool connected);

  // False once the store failed (said once through messages): the gateway goes on without it.
  bool Active() const { return store_ != nullptr; }
  MqttStoreCounters Counters() const;
  uint64_t InFlight() const { return inFlight_.size(); }

 private:
  struct Handed {
    int64_t seq;
    uint64_t atMs;
    std::string topic, payload;
    bool replay;
  };
  bool Healthy();
  double Burst() const;
  bool HandOn(const MqttStore::Change& change, uint64_t nowMs);

  std::unique_ptr<MqttStore> store_;
  int replayPerSecond_;
  Publisher publisher_;
  Messages messages_;
  std::string path_;
  std::map<std::string, std::string> seen_;   // topic -> key of its last stored change
  std::unordered_map<int, Handed> inFlight_;  // message id -> the change it carries
  std::vector<int64_t> acknowledged_;         // seqs to remove at the next service
  int64_t cursor_ = 0;                        // the last seq handed to the client
  int64_t backlogEnd_ = 0;                    // changes up to this seq are replays
  double tokens_ = 0;
  uint64_t lastServiceMs_ = 0;
  bool full_ = false;              // said once each time the store fills
  uint64_t droppedAtConnect_ = 0;  // the drop count when the broker was last connected
  uint64_t forwarded_ = 0;
  uint64_t refused_ = 0;
  MqttStoreCounters last_;  // as they were when the store was last seen healthy
  std::vector<MqttStore::Change> batch_;
};

// The payload of a replayed message: the stored one with "replay":true.
std::string ReplayPayload(const std::string& payload);

}  // namespace qvcmd
