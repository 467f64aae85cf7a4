// Store and forward without a broker: a publisher that records what it is handed and answers as the
// client would, acknowledgements given by the test, time on a clock the test sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt_forwarder.h"

namespace {

using qvcmd::MqttForwarder;
using qvcmd::MqttStore;
using qvcmd::MqttStoreOptions;
using ::testing::HasSubstr;

struct Sent {
  std::string topic, payload;
  bool replay;
  int mid;
};

class Forwarding : public ::testing::Test {
 protected:
  Forwarding() {
    char pattern[] = "/tmp/qvforward.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~Forwarding() override {
    forwarder_.reset();
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }

  void Make(int rate = 20, uint64_t limit = 1000, int64_t maxPages = 0) {
    forwarder_.reset();
    MqttStoreOptions options;
    options.path = dir_ + "/s.db";
    options.limit = limit;
    options.maxPages = maxPages;
    std::string error;
    auto store = MqttStore::Open(options, error);
    ASSERT_NE(store, nullptr) << error;
    forwarder_ = std::make_unique<MqttForwarder>(
        std::move(store), rate,
        [this](const std::string& topic, const std::string& payload, bool replay, int& mid) {
          if (answer_ != MqttForwarder::Sent::Handed) return answer_;
          mid = ++lastMid_;
          sent_.push_back({topic, payload, replay, mid});
          return MqttForwarder::Sent::Handed;
        },
        [this](const std::string& text) { messages_.push_back(text); });
  }

  // A tag's message: its value, and the time it was read.
  void Change(const std::string& topic, int value) {
    const std::string key = "{\"value\":\"" + std::to_string(value) + "\"";
    forwarder_->Change(topic, key + ",\"time\":\"t" + std::to_string(value) + "\"}", key, 1000 + value, 5000);
  }
  void Scan(std::initializer_list<std::pair<const char*, int>> changes) {
    forwarder_->BeginChanges();
    for (const auto& [topic, value] : changes) Change(topic, value);
    forwarder_->EndChanges();
    forwarder_->Service(now_, connected_);
  }
  void AckAll() {
    for (const Sent& sent : sent_) forwarder_->Acknowledged(sent.mid, 0);
  }
  void RunFor(uint64_t ms) {
    for (uint64_t end = now_ + ms; now_ < end;) {
      now_ += 50;
      AckAll();
      forwarder_->Service(now_, connected_);
    }
  }
  std::vector<std::string> Payloads() const {
    std::vector<std::string> payloads;
    for (const Sent& sent : sent_) payloads.push_back(sent.payload);
    return payloads;
  }

  std::string dir_;
  std::unique_ptr<MqttForwarder> forwarder_;
  std::vector<Sent> sent_;
  std::vector<std::string> messages_;
  MqttForwarder::Sent answer_ = MqttForwarder::Sent::Handed;
  int lastMid_ = 0;
  uint64_t now_ = 100000;
  bool connected_ = true;
};

TEST_F(Forwarding, ALiveChangeGoesAtOnceUnmarkedAndLeavesTheStoreOnItsAcknowledgement) {
  Make();
  forwarder_->Connected(now_);
  Scan({{"a", 1}, {"b", 7}});
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].topic, "a");
  EXPECT_EQ(sent_[0].payload, "{\"value\":\"1\",\"time\":\"t1\"}");
  EXPECT_FALSE(sent_[0].replay);
  EXPECT_EQ(forwarder_->Counters().queued, 2u);
  forwarder_->Acknowledged(sent_[0].mid, 0);
  forwarder_->Acknowledged(sent_[1].mid, 0x10);  // no subscribers: still taken
  forwarder_->Acknowledged(999, 0);              // a message that was not a stored change
  forwarder_->Service(now_, true);
  const qvcmd::MqttStoreCounters counters = forwarder_->Counters();
  EXPECT_TRUE(counters.active);
  EXPECT_EQ(counters.queued, 0u);
  EXPECT_EQ(counters.stored, 2u);
  EXPECT_EQ(counters.forwarded, 2u);
  EXPECT_EQ(counters.dropped, 0u);
  // The same value again is not a change; another value is.
  Scan({{"a", 1}, {"b", 8}});
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].topic, "b");
}

TEST_F(Forwarding, TheBacklogGoesInOrderMarkedAtItsRateThenLiveChangesFollowAtOnce) {
  Make(20);
  connected_ = false;
  for (int i = 1; i <= 30; ++i) Scan({{"a", i}});
  EXPECT_TRUE(sent_.empty()) << "nothing goes while the broker is away";
  EXPECT_EQ(forwarder_->Counters().queued, 30u);
  connected_ = true;
  forwarder_->Connected(now_);
  forwarder_->Service(now_, true);
  EXPECT_EQ(sent_.size(), 2u) << "a tenth of a second's worth goes at once";
  RunFor(500);  // then 20 a second: 10 more in half a second
  EXPECT_GE(sent_.size(), 11u);
  EXPECT_LE(sent_.size(), 13u);
  Scan({{"a", 31}});  // seen while the backlog drains: it waits its turn
  EXPECT_LE(sent_.size(), 13u);
  RunFor(1500);
  ASSERT_EQ(sent_.size(), 31u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(sent_[i].replay) << i;
    EXPECT_EQ(sent_[i].payload, "{\"value\":\"" + std::to_string(i + 1) + "\",\"time\":\"t" + std::to_string(i + 1) +
                                    "\",\"replay\":true}");
  }
  EXPECT_FALSE(sent_[30].replay) << "seen while connected: not a replay";
  EXPECT_EQ(sent_[30].payload, "{\"value\":\"31\",\"time\":\"t31\"}");
  Scan({{"a", 32}});
  ASSERT_EQ(sent_.size(), 32u) << "the backlog is through: a change goes at once";
  EXPECT_FALSE(sent_[31].replay);
  RunFor(100);
  EXPECT_EQ(forwarder_->Counters().queued, 0u);
  EXPECT_EQ(forwarder_->Counters().forwarded, 32u);
}

TEST_F(Forwarding, AtMostTheWindowIsInFlightUntilTheBrokerAcknowledges) {
  Make(10000);
  connected_ = false;
  for (int i = 1; i <= 100; ++i) Scan({{"a", i}});
  connected_ = true;
  forwarder_->Connected(now_);
  for (int i = 0; i < 20; ++i) {
    now_ += 50;
    forwarder_->Service(now_, true);
  }
  EXPECT_EQ(sent_.size(), MqttForwarder::kInFlightWindow);
  EXPECT_EQ(forwarder_->InFlight(), MqttForwarder::kInFlightWindow);
  RunFor(200);
  EXPECT_EQ(sent_.size(), 100u);
  EXPECT_EQ(forwarder_->Counters().queued, 0u);
}

TEST_F(Forwarding, AChangeTheClientLostGoesAgainButNotOneItResendsAfterAReconnect) {
  Make();
  forwarder_->Connected(now_);
  Scan({{"a", 1}});
  ASSERT_EQ(sent_.size(), 1u);
  // The connection goes before the acknowledgement; the client sends it again itself once back, so
  // the wait for the acknowledgement starts again with the connection.
  connected_ = false;
  now_ += MqttForwarder::kAckWaitMs * 2;
  forwarder_->Service(now_, false);
  connected_ = true;
  forwarder_->Connected(now_);
  now_ += MqttForwarder::kAckWaitMs - 50;
  forwarder_->Service(now_, true);
  EXPECT_EQ(sent_.size(), 1u);
  // No acknowledgement at all: the client lost it, and it is handed again.
  now_ += 100;
  forwarder_->Service(now_, true);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].payload, sent_[0].payload);
  forwarder_->Acknowledged(sent_[0].mid, 0);  // the first id is no longer the change's
  forwarder_->Service(now_, true);
  EXPECT_EQ(forwarder_->Counters().queued, 1u);
  forwarder_->Acknowledged(sent_[1].mid, 0);
  forwarder_->Service(now_, true);
  EXPECT_EQ(forwarder_->Counters().queued, 0u);
}

TEST_F(Forwarding, ALostChangeTheClientCannotTakeAgainNowIsKeptForTheNextRound) {
  Make();
  forwarder_->Connected(now_);
  Scan({{"a", 1}, {"b", 2}});
  ASSERT_EQ(sent_.size(), 2u);
  now_ += MqttForwarder::kAckWaitMs;
  answer_ = MqttForwarder::Sent::Later;
  forwarder_->Service(now_, true);
  EXPECT_EQ(forwarder_->InFlight(), 2u);
  answer_ = MqttForwarder::Sent::Handed;
  now_ += 50;
  forwarder_->Service(now_, true);
  ASSERT_EQ(sent_.size(), 4u);
  forwarder_->Acknowledged(sent_[2].mid, 0);
  forwarder_->Acknowledged(sent_[3].mid, 0);
  forwarder_->Service(now_, true);
  EXPECT_EQ(forwarder_->Counters().queued, 0u);
  EXPECT_EQ(forwarder_->Counters().forwarded, 2u);
}

TEST_F(Forwarding, WhatAnEarlierRunLeftIsReplayedFirstAndATopicWithNothingHeldIsStoredAgain) {
  Make();
  connected_ = false;
  Scan({{"a", 1}, {"a", 2}});
  Make();  // as after a kill: the same file, a new process
  ASSERT_THAT(messages_, ::testing::Contains(HasSubstr("holds 2 changes not acknowledged by the broker")));
  connected_ = true;
  forwarder_->Connected(now_);
  Scan({{"a", 2}, {"b", 5}});  // a was last stored at 2 by the earlier run, b never
  RunFor(1000);
  ASSERT_EQ(Payloads().size(), 4u);
  EXPECT_THAT(Payloads()[0], HasSubstr("\"value\":\"1\""));
  EXPECT_THAT(Payloads()[1], HasSubstr("\"value\":\"2\""));
  EXPECT_TRUE(sent_[0].replay && sent_[1].replay);
  EXPECT_EQ(sent_[2].topic, "a") << "this run had not seen a: its current value is stored again";
  EXPECT_EQ(sent_[3].topic, "b");
  // On the next connection, a topic with nothing held goes again, so a broker that lost its
  // retained messages gets every current value; one with changes held gets them and nothing more.
  connected_ = false;
  Scan({{"b", 6}});
  connected_ = true;
  forwarder_->Connected(now_);
  Scan({{"a", 2}, {"b", 6}});
  RunFor(1000);
  ASSERT_EQ(sent_.size(), 6u);
  EXPECT_EQ(sent_[4].topic, "b");
  EXPECT_TRUE(sent_[4].replay);
  EXPECT_EQ(sent_[5].topic, "a");
  EXPECT_FALSE(sent_[5].replay);
}

TEST_F(Forwarding, ChangesThatCannotGoAreDroppedCountedAndSaid) {
  Make();
  forwarder_->Connected(now_);
  answer_ = MqttForwarder::Sent::Refused;
  Scan({{"a", 1}});
  answer_ = MqttForwarder::Sent::Handed;
  Scan({{"a", 2}});
  ASSERT_EQ(sent_.size(), 1u);
  forwarder_->Acknowledged(sent_[0].mid, 0x87);  // not authorised
  forwarder_->Service(now_, true);
  EXPECT_EQ(forwarder_->Counters().dropped, 2u);
  EXPECT_EQ(forwarder_->Counters().forwarded, 0u);
  EXPECT_EQ(forwarder_->Counters().queued, 0u);
  EXPECT_THAT(messages_, ::testing::Contains(HasSubstr("cannot be published: dropped")));
  EXPECT_THAT(messages_, ::testing::Contains(HasSubstr("the broker refused the stored change on a (reason 135)")));
  // A client that cannot take a change now keeps it waiting, in its place.
  answer_ = MqttForwarder::Sent::Later;
  Scan({{"a", 3}});
  answer_ = MqttForwarder::Sent::Handed;
  forwarder_->Service(now_, true);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_THAT(sent_[1].payload, HasSubstr("\"value\":\"3\""));
}

TEST_F(Forwarding, AFullDiskStopsTheStoreOnceAndTheCountersStayAsTheyWere) {
  Make(20, 1000000, 16);
  connected_ = false;
  int value = 0;
  while (forwarder_->Active() && value < 10000) Scan({{"a", ++value}});
  EXPECT_FALSE(forwarder_->Active());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_THAT(messages_[0], HasSubstr("disk is full"));
  EXPECT_THAT(messages_[0], HasSubstr("publishing live values without the store"));
  Scan({{"a", ++value}});
  EXPECT_EQ(messages_.size(), 1u) << "said once";
  const qvcmd::MqttStoreCounters counters = forwarder_->Counters();
  EXPECT_FALSE(counters.active);
  EXPECT_EQ(counters.queued, 0u);
  EXPECT_GT(counters.stored, 5u);
}

// 200 changes of two tags while the broker is away, into a store of 100: the oldest 100 go, said once
// when the store fills and counted when the broker is back; the newest 100 are replayed in the order
// they were seen, and a change seen as the broker is back follows them without pushing one out.
TEST_F(Forwarding, AStoreOf100ThroughAnOutageOf200ChangesKeepsTheNewest100AndCountsTheOldest100) {
  Make(200, 100);
  connected_ = false;
  for (int i = 1; i <= 200; i += 2) Scan({{"a", i}, {"b", i + 1}});
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(forwarder_->Counters().queued, 100u);
  EXPECT_EQ(forwarder_->Counters().stored, 200u);
  EXPECT_EQ(forwarder_->Counters().dropped, 100u);
  EXPECT_EQ(std::count_if(messages_.begin(), messages_.end(),
                          [](const std::string& text) { return text.find("is full") != std::string::npos; }),
            1);
  EXPECT_THAT(messages_, ::testing::Contains(HasSubstr("is full (100 changes): dropping the oldest")));
  connected_ = true;
  forwarder_->Connected(now_);
  EXPECT_THAT(messages_, ::testing::Contains(HasSubstr(": 100 changes were dropped while the broker was away")));
  forwarder_->Service(now_, true);
  EXPECT_EQ(sent_.size(), 20u) << "the replay's first burst";
  Scan({{"a", 201}});  // seen as the broker is back: the burst on its way made room for it
  EXPECT_EQ(forwarder_->Counters().dropped, 100u);
  RunFor(2000);
  ASSERT_EQ(sent_.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    const int value = 101 + i;
    EXPECT_EQ(sent_[i].topic, value % 2 == 1 ? "a" : "b") << i;
    EXPECT_EQ(sent_[i].payload, "{\"value\":\"" + std::to_string(value) + "\",\"time\":\"t" + std::to_string(value) +
                                    "\",\"replay\":true}");
    EXPECT_TRUE(sent_[i].replay) << i;
  }
  EXPECT_FALSE(sent_[100].replay);
  EXPECT_EQ(sent_[100].payload, "{\"value\":\"201\",\"time\":\"t201\"}");
  RunFor(100);
  const qvcmd::MqttStoreCounters counters = forwarder_->Counters();
  EXPECT_EQ(counters.queued, 0u);
  EXPECT_EQ(counters.stored, 201u);
  EXPECT_EQ(counters.forwarded, 101u);
  EXPECT_EQ(counters.dropped, 100u);
}

TEST(ReplayPayload, AddsTheMarkBeforeTheClosingBrace) {
  EXPECT_EQ(qvcmd::ReplayPayload("{\"value\":\"1\"}"), "{\"value\":\"1\",\"replay\":true}");
  EXPECT_EQ(qvcmd::ReplayPayload("not json"), "not json");
}

}  // namespace
