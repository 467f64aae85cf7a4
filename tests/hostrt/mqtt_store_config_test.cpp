// The [mqtt] keys of the gateway's store: their defaults, what they take, and what is refused.
#include <gtest/gtest.h>

#include "gateway_config.h"
#include "hostrt_support.h"

namespace hostrt {
namespace {

const char* const kChannel = "[channel:a]\nport = /dev/ttyS0\nunits = 1\n[mqtt]\nname = n\n";

TEST(MqttStoreConfig, OffUnlessTurnedOnWithDefaultsForTheRest) {
  TempDir dir;
  qvcmd::GatewayConfig config;
  std::string error;
  ASSERT_TRUE(qvcmd::LoadGatewayConfig(dir.Write("a.ini", kChannel), config, error)) << error;
  EXPECT_FALSE(config.mqtt.store);
  EXPECT_EQ(config.mqtt.storeFile, "");  // the gateway puts it in the state directory
  EXPECT_EQ(config.mqtt.storeLimit, 100000u);
  EXPECT_TRUE(config.mqtt.storeDropOldest);
  EXPECT_EQ(config.mqtt.storeReplayRate, 200);
}

TEST(MqttStoreConfig, TakesItsKeys) {
  TempDir dir;
  qvcmd::GatewayConfig config;
  std::string error;
  // Every value here differs from its default, so a key that was silently ignored would fail its
  // check. The capital in "Store" shows that the case of a key does not matter, and 10000 is the
  // highest replay rate taken.
  ASSERT_TRUE(qvcmd::LoadGatewayConfig(
      dir.Write("a.ini", std::string(kChannel) + "Store = yes\nstore_file = /var/lib/q/n.db\nstore_limit = 100\n"
                                                 "store_when_full = drop_newest\nstore_replay_rate = 10000\n"),
      config, error))
      << error;
  EXPECT_TRUE(config.mqtt.store);
  EXPECT_EQ(config.mqtt.storeFile, "/var/lib/q/n.db");
  EXPECT_EQ(config.mqtt.storeLimit, 100u);
  EXPECT_FALSE(config.mqtt.storeDropOldest);
  EXPECT_EQ(config.mqtt.storeReplayRate, 10000);
}

TEST(MqttStoreConfig, RefusesWhatItCannotUse) {
  const struct {
    const char* keys;
    const char* error;
  } cases[] = {
      {"store = sometimes\n", ":6: [mqtt]: store = 'sometimes' is not yes/no, true/false, on/off or 1/0"},
      {"store_limit = 0\n", ":6: [mqtt]: store_limit = '0' is not a number from 1 to 10000000"},
      {"store_replay_rate = 20000\n", ":6: [mqtt]: store_replay_rate = '20000' is not a number from 1 to 10000"},
      {"store_when_full = block\n", ":6: [mqtt]: store_when_full = 'block' is not drop_oldest or drop_newest"},
      {"store = yes\nqos = 0\n",
       ":7: [mqtt]: store = yes needs qos = 1: a stored change goes only when the broker acknowledges it"},
      {"stor = yes\n", ":6: [mqtt]: unknown key 'stor' (did you mean 'store'?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    TempDir dir;
    const std::string path = dir.Write("a.ini", std::string(kChannel) + c.keys);
    qvcmd::GatewayConfig config;
    std::string error;
    EXPECT_FALSE(qvcmd::LoadGatewayConfig(path, config, error));
    // The whole message is compared, so a change of wording, range or line number in the loader
    // fails here.
    EXPECT_EQ(error, path + c.error);
  }
}

}  // namespace
}  // namespace hostrt
