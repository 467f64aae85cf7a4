// What a configuration read again changes: a table of edits and what each restarts.
#include <gtest/gtest.h>

#include <functional>

#include "config_diff.h"
#include "gateway_config.h"

namespace {

// Compares a running gateway configuration with one read again and checks what is reported as
// restarted, added, removed or changed. A table row holds one edit; the test applies it to a fresh
// copy of Base() and of the running driver keys, calls CompareGatewayConfigs, and checks the
// resulting lists and flags and the sentence DescribeChanges makes of them. Base() has two
// channels with one tag on each, so an edit to one shows whether the other is left alone.
qvcmd::GatewayConfig Base() {
  qvcmd::GatewayConfig config;
  for (const char* name : {"north", "south"}) {
    qvhost::ChannelConfig channel;
    channel.name = name;
    channel.port = std::string("/dev/tty-") + name;
    channel.units = {"system", "1"};
    config.channels.push_back(channel);
    qvhost::TagConfig tag;
    tag.name = std::string(name) + ".level";
    tag.channel = name;
    tag.unit = "1";
    config.tags.push_back(tag);
  }
  config.mqtt.present = true;
  config.mqtt.line = 20;
  return config;
}

using Keys = std::map<std::string, std::string>;

// The rows fill this by position: three lists of channel names, three of tag names, then the two
// flags. A member put in between shifts the meaning of the values after it. An empty list means
// that nothing may be reported there.
struct Case {
  const char* what;
  std::function<void(qvcmd::GatewayConfig&, Keys&)> edit;
  std::vector<std::string> restarted, added, removed, tagsAdded, tagsRemoved, tagsChanged;
  bool mqtt = false;
  bool timing = false;
  const char* described;
};

TEST(ConfigDiff, EachEditChangesOnlyWhatItTouches) {
  const std::vector<Case> cases = {
      {"nothing", [](qvcmd::GatewayConfig&, Keys&) {}, {}, {}, {}, {}, {}, {}, false, false, "nothing changed"},
      {"a tag added",
       [](qvcmd::GatewayConfig& c, Keys&) {
         // The copy keeps north's channel and unit; the new name is what makes it a tag of its
         // own.
         c.tags.push_back(c.tags[0]);
         c.tags.back().name = "north.flow";
       },
       {},
       {},
       {},
       {"north.flow"},
       {},
       {},
       false,
       false,
       "tags: 1 added (north.flow)"},
      {"a tag's word changed",
       [](qvcmd::GatewayConfig& c, Keys&) { c.tags[1].word = 9; },
       {},
       {},
       {},
       {},
       {},
       {"south.level"},
       false,
       false,
       "tags: 1 changed (south.level)"},
      {"a port changed",
       [](qvcmd::GatewayConfig& c, Keys&) { c.channels[0].port = "/dev/tty-other"; },
       {"north"},
       {},
       {},
       {},
       {},
       {},
       false,
       false,
       "channels: 1 restarted (north)"},
      {"a unit added to a channel",
       [](qvcmd::GatewayConfig& c, Keys&) { c.channels[1].units.push_back("2"); },
       {"south"},
       {},
       {},
       {},
       {},
       {},
       false,
       false,
       "channels: 1 restarted (south)"},
      {"a speed changed",
       [](qvcmd::GatewayConfig& c, Keys&) { c.channels[1].settings.baud = 19200; },
       {"south"},
       {},
       {},
       {},
       {},
       {},
       false,
       false,
       "channels: 1 restarted (south)"},
      {"a channel and its tag removed",
       [](qvcmd::GatewayConfig& c, Keys&) {
         // South was pushed last in Base(), so both calls take south's entries.
         c.channels.pop_back();
         c.tags.pop_back();
       },
       {},
       {},
       {"south"},
       {},
       {"south.level"},
       {},
       false,
       false,
       "channels: 1 removed (south); tags: 1 removed (south.level)"},
      {"a driver key changed",
       [](qvcmd::GatewayConfig&, Keys& k) { k["responsetimeout"] = "900"; },
       {"north", "south"},
       {},
       {},
       {},
       {},
       {},
       false,
       false,
       "channels: 2 restarted (north, south); driver keys changed"},
      {"a key only the tag layer reads",
       [](qvcmd::GatewayConfig& c, Keys& k) {
         // The scan rate is held twice, as a key and as scanMs. Its change must not restart a
         // channel, unlike responsetimeout in the row before; it counts as timing.
         k["scanrate"] = "500";
         c.scanMs = 500;
       },
       {},
       {},
       {},
       {},
       {},
       {},
       false,
       true,
       "scan timing changed"},
      {"the [mqtt] section moved down the file",
       [](qvcmd::GatewayConfig& c, Keys&) { c.mqtt.line = 40; },
       {},
       {},
       {},
       {},
       {},
       {},
       false,
       false,
       "nothing changed"},
      {"the broker changed",
       [](qvcmd::GatewayConfig& c, Keys&) { c.mqtt.port = 1884; },
       {},
       {},
       {},
       {},
       {},
       {},
       true,
       false,
       "[mqtt] changed"},
  };
  const Keys runningKeys = {{"responsetimeout", "1000"}, {"scanrate", "1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvcmd::GatewayConfig fresh = Base();
    Keys freshKeys = runningKeys;
    c.edit(fresh, freshKeys);
    // The first two arguments are both unedited, so the differences found come from the row's edit
    // alone.
    const qvhost::ConfigChanges changes = qvcmd::CompareGatewayConfigs(Base(), Base(), runningKeys, fresh, freshKeys);
    // The order of names counts as well: a driver key that restarts both channels must name north
    // before south.
    EXPECT_EQ(changes.channelsRestarted, c.restarted);
    EXPECT_EQ(changes.channelsAdded, c.added);
    EXPECT_EQ(changes.channelsRemoved, c.removed);
    EXPECT_EQ(changes.tagsAdded, c.tagsAdded);
    EXPECT_EQ(changes.tagsRemoved, c.tagsRemoved);
    EXPECT_EQ(changes.tagsChanged, c.tagsChanged);
    EXPECT_EQ(changes.SectionChanged("mqtt"), c.mqtt);
    EXPECT_EQ(changes.timingChanged, c.timing);
    EXPECT_EQ(qvhost::DescribeChanges(changes), c.described);
  }
}

}  // namespace
