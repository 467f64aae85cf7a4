#include "mqtt_forwarder.h"

#include <algorithm>

namespace qvcmd {

std::string ReplayPayload(const std::string& payload) {
  const size_t end = payload.rfind('}');
  if (end == std::string::npos) return payload;
  std::string replay = payload.substr(0, end);
  replay += ",\"replay\":true";
  replay.append(payload, end, std::string::npos);
  return replay;
}

MqttForwarder::MqttForwarder(std::unique_ptr<MqttStore> store, int replayPerSecond, Publisher publisher,
                             Messages messages)
    : store_(std::move(store)),
      replayPerSecond_(std::max(1, replayPerSecond)),
      publisher_(std::move(publisher)),
      messages_(std::move(messages)) {
  path_ = store_->Options().path;
  // What an earlier run left is a backlog from the start.
  backlogEnd_ = store_->LastSeq();
  last_.active = true;
  droppedAtConnect_ = store_->Dropped();  // said here, not as dropped while the broker was away
  if (store_->Unfit() > 0) {
    messages_("mqtt: store " + path_ + " held " + std::to_string(store_->Unfit()) +
              " rows no gateway writes (edited by hand, or damaged): dropped");
  }
  if (store_->Count() > 0) {
    messages_("mqtt: store " + path_ + " holds " + std::to_string(store_->Count()) +
              " changes not acknowledged by the broker: they go first");
  }
}

// A tenth of a second's replay at most goes at once.
double MqttForwarder::Burst() const { return std::max(1.0, replayPerSecond_ / 10.0); }

bool MqttForwarder::Healthy() {
  if (store_ == nullptr) return false;
  last_ = Counters();
  if (store_->Ok()) return true;
  messages_("mqtt: store " + path_ + ": " + store_->Error() + "; publishing live values without the store");
  last_.active = false;
  last_.queued = 0;
  store_.reset();
  inFlight_.clear();
  return false;
}

void MqttForwarder::BeginChanges() {
  if (store_ != nullptr) store_->Begin();
}

void MqttForwarder::EndChanges() {
  if (store_ != nullptr) store_->Commit();
  Healthy();
}

void MqttForwarder::Change(const std::string& topic, const std::string& payload, const std::string& key,
                           int64_t readWallMs, int64_t nowWallMs) {
  if (!Healthy()) return;
  auto [held, added] = seen_.try_emplace(topic);
  if (!added && held->second == key) return;
  held->second = key;
  const uint64_t droppedBefore = store_->Dropped();
  const uint64_t handed = inFlight_.size() + acknowledged_.size();  // on their way: not counted
  store_->Append(topic, payload, readWallMs, nowWallMs, cursor_, handed);
  if (store_->Dropped() != droppedBefore && !full_) {
    full_ = true;
    messages_("mqtt: store " + path_ + " is full (" + std::to_string(store_->Options().limit) +
              " changes): " + (store_->Options().dropOldest ? "dropping the oldest" : "dropping new changes"));
  } else if (full_ && store_->Count() - std::min<uint64_t>(handed, store_->Count()) < store_->Options().limit) {
    full_ = false;
  }
}

void MqttForwarder::Connected(uint64_t nowMs) {
  if (!Healthy()) return;
  backlogEnd_ = store_->LastSeq();
  lastServiceMs_ = nowMs;
  // What the client took before the loss it sends again itself: the wait for its answer starts anew.
  for (auto& [mid, handed] : inFlight_) handed.atMs = nowMs;
  // The replay may start with its burst: a first service before the next scan's changes hands it on,
  // so a full store makes room for them rather than dropping its oldest.
  tokens_ = Burst();
  if (full_ || store_->Dropped() != droppedAtConnect_) {
    const uint64_t dropped = store_->Dropped() - droppedAtConnect_;
    if (dropped > 0) {
      messages_("mqtt: store " + path_ + ": " + std::to_string(dropped) +
                " changes were dropped while the broker was away");
    }
    droppedAtConnect_ = store_->Dropped();
    full_ = false;
  }
  std::vector<std::string> held;
  if (!store_->Topics(held)) {
    Healthy();
    return;
  }
  std::sort(held.begin(), held.end());
  for (auto entry = seen_.begin(); entry != seen_.end();) {
    entry = std::binary_search(held.begin(), held.end(), entry->first) ? std::next(entry) : seen_.erase(entry);
  }
}

void MqttForwarder::Acknowledged(int mid, int reason) {
  auto found = inFlight_.find(mid);
  if (found == inFlight_.end()) return;  // not a stored change (a state, the statistics)
  if (reason >= 0x80) {
    ++refused_;
    messages_("mqtt: the broker refused the stored change on " + found->second.topic + " (reason " +
              std::to_string(reason) + "): dropped");
  } else {
    ++forwarded_;
  }
  acknowledged_.push_back(found->second.seq);
  inFlight_.erase(found);
}

bool MqttForwarder::HandOn(const MqttStore::Change& change, uint64_t nowMs) {
  const bool replay = change.seq <= backlogEnd_;
  const std::string payload = replay ? ReplayPayload(change.payload) : change.payload;
  int mid = 0;
  switch (publisher_(change.topic, payload, replay, mid)) {
    case Sent::Handed:
      inFlight_[mid] = Handed{change.seq, nowMs, change.topic, payload, replay};
      return true;
    case Sent::Refused:
      ++refused_;
      messages_("mqtt: the stored change on " + change.topic + " cannot be published: dropped");
      acknowledged_.push_back(change.seq);
      return true;
    case Sent::Later:
      break;
  }
  return false;
}

void MqttForwarder::Service(uint64_t nowMs, bool connected) {
  if (!Healthy()) return;
  if (!acknowledged_.empty()) {
    store_->Begin();
    for (int64_t seq : acknowledged_) store_->Remove(seq);
    store_->Commit();
    acknowledged_.clear();
    if (!Healthy()) return;
  }
  if (!connected) return;
  // The client lost a change it had taken: it goes again, the one duplicate this can make. (Taken
  // out first: handing it on adds to the table being walked.)
  std::vector<std::pair<int, Handed>> lost;
  for (auto entry = inFlight_.begin(); entry != inFlight_.end();) {
    if (nowMs - entry->second.atMs < kAckWaitMs) {
      ++entry;
      continue;
    }
    lost.emplace_back(entry->first, std::move(entry->second));
    entry = inFlight_.erase(entry);
  }
  for (auto& [oldMid, change] : lost) {
    int mid = 0;
    switch (publisher_(change.topic, change.payload, change.replay, mid)) {
      case Sent::Handed:
        change.atMs = nowMs;
        inFlight_[mid] = std::move(change);
        break;
      case Sent::Later:
        inFlight_[oldMid] = std::move(change);  // tried again at the next service
        break;
      case Sent::Refused:
        ++refused_;
        acknowledged_.push_back(change.seq);
        break;
    }
  }
  tokens_ = std::min(Burst(), tokens_ + replayPerSecond_ * static_cast<double>(nowMs - lastServiceMs_) / 1000.0);
  lastServiceMs_ = nowMs;
  while (inFlight_.size() < kInFlightWindow) {
    const size_t room = kInFlightWindow - inFlight_.size();
    if (!store_->After(cursor_, room, batch_)) break;
    if (batch_.empty()) break;
    bool more = true;
    for (const MqttStore::Change& change : batch_) {
      const bool replay = change.seq <= backlogEnd_;
      if (replay && tokens_ < 1.0) {
        more = false;
        break;
      }
      if (!HandOn(change, nowMs)) {
        more = false;
        break;
      }
      if (replay) tokens_ -= 1.0;
      cursor_ = change.seq;
    }
    if (!more) break;
  }
  Healthy();
}

MqttStoreCounters MqttForwarder::Counters() const {
  if (store_ == nullptr) return last_;
  MqttStoreCounters counters;
  counters.active = true;
  counters.queued = store_->Count();
  counters.stored = store_->Stored();
  counters.forwarded = forwarded_;
  counters.dropped = store_->Dropped() + refused_;
  return counters;
}

}  // namespace qvcmd
