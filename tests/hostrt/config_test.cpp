// The host's parameter store (an INI file with a [QUORVANE] section) and the tag configuration read
// from the same file, with the errors a user gets for a file that is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "driver_errors.h"
#include "gateway_config.h"

#include "hostrt_support.h"
#include "quorvane/driver_keys.h"

namespace hostrt {
namespace {

using ::testing::HasSubstr;

// Checks how INI files become host parameters and channel, tag and MQTT settings, how values are
// checked, encoded and shown, and whether the README's tables agree with the code. Most tests run
// a table: a row's text is written to a file in a TempDir, loaded through Host::LoadIni,
// LoadConfig or LoadGatewayConfig, and the result or the exact error is compared. The value tests
// need no file; they hand tags to CheckWriteValue and WrittenText, or a hand-filled Request to
// FormatValue. Expected errors hold the file's path and line, so a line added to a sample text
// shifts the numbers expected.
TEST(ParameterStore, ReadsTheQuorvaneSectionAndLooksKeysUpIgnoringCase) {
  TempDir dir;
  // The section is written in lower case and comes after [Other], so the reader has to match the
  // section name ignoring case and must leave MaxPollDelay of the other section out. Both comment
  // signs, ';' and '#', occur.
  const std::string ini = dir.Write("store.ini",
                                    "; the SCADA host's settings\n"
                                    "[Other]\n"
                                    "MaxPollDelay = 9999\n"
                                    "[quorvane]\n"
                                    "CacheLiveTime = 5000\n"
                                    "# a comment\n"
                                    "GlobalRTCSet = 03:15:00\n");
  qvhost::Host host;
  std::string error;
  ASSERT_TRUE(host.LoadIni(ini, error)) << error;
  for (const char* key : {"CacheLiveTime", "cachelivetime", "CACHELIVETIME"}) {
    // Param gives a null pointer for a key that is not set. The ASSERT ends the test before the
    // next line would dereference it.
    const std::string* value = host.Param(key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, "5000");
  }
  ASSERT_NE(host.Param("globalrtcset"), nullptr);
  EXPECT_EQ(*host.Param("globalrtcset"), "03:15:00");
  EXPECT_EQ(host.Param("MaxPollDelay"), nullptr) << "keys of other sections are not the driver's";
  EXPECT_EQ(host.Param("ProgramPort"), nullptr);
  // A value set by the host itself replaces the file's.
  host.SetParam("CacheLiveTime", "750");
  // Set under one spelling and read under another: both have to reach the same entry, or the
  // file's 5000 would still be found.
  EXPECT_EQ(*host.Param("cacheLIVEtime"), "750");
}

TEST(ParameterStore, ASyntaxErrorIsReportedWithItsLine) {
  TempDir dir;
  // The faulty line is the third, after a valid key, which gives the ':3:' in the message. The
  // message quotes the line as it stands in the file.
  const std::string ini = dir.Write("broken.ini", "[QUORVANE]\nCacheLiveTime = 5000\nthis line has no equals sign\n");
  qvhost::Host host;
  std::string error;
  EXPECT_FALSE(host.LoadIni(ini, error));
  EXPECT_EQ(error, ini + ":3: 'this line has no equals sign' is not KEY = VALUE, a [SECTION] header or a comment");
}

TEST(ParameterStore, AMissingFileIsReported) {
  TempDir dir;
  qvhost::Host host;
  std::string error;
  EXPECT_FALSE(host.LoadIni(dir.path() + "/absent.ini", error));
  // No line was read, so this message has the path but no line number.
  EXPECT_EQ(error, "cannot read " + dir.path() + "/absent.ini");
}

TEST(ParameterStore, AKeyGivenTwiceInAnyCaseHasTheLastValue) {
  TempDir dir;
  // Both spellings are one key and the later line wins, giving 4002. The [channel:], [tag:] and
  // [mqtt] sections differ here: a key repeated there is an error, as the table of bad
  // configurations shows.
  const std::string ini = dir.Write("twice.ini", "[QUORVANE]\nProgramPort = 4001\nprogramport = 4002\n");
  qvhost::Host host;
  std::string error;
  ASSERT_TRUE(host.LoadIni(ini, error)) << error;
  ASSERT_NE(host.Param("PROGRAMPORT"), nullptr);
  EXPECT_EQ(*host.Param("PROGRAMPORT"), "4002");
}

// The INI library reads lines into a buffer of 200 bytes: 197 characters and the line end.
TEST(ParameterStore, ALineTooLongForTheLibraryIsRefusedWithItsLineNotSplit) {
  TempDir dir;
  // This text ends an overlong comment. If the reader split the line instead of refusing it, the
  // rest would be parsed as a line of its own and could set a key from inside a comment.
  const std::string tail = "ProgramPort = 47999";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The limit counts characters without the line end. A ';' with 196 more makes 197 and is taken;
  // with 197 more it makes 198 and is refused, even as a last line without a line feed. The
  // carriage return does not count either: 197 characters, CR, LF and the terminating NUL fill the
  // 200 bytes exactly. The comment that hides a key is 2 + 190 + 19 = 211 characters long.
  const Case cases[] = {
      {"LongCommentHidingAKey", "[QUORVANE]\n; " + std::string(190, '-') + tail + "\nCacheLiveTime = 5\n",
       ":2: line longer than 197 characters"},
      {"LongValue", "[QUORVANE]\nChannelControlFile = /" + std::string(300, 'd') + "\n",
       ":2: line longer than 197 characters"},
      {"LastLineWithoutLineFeed", "[QUORVANE]\nCacheLiveTime = 5\n;" + std::string(197, 'x'),
       ":3: line longer than 197 characters"},
      {"LongestLineTaken", "[QUORVANE]\n;" + std::string(196, 'x') + "\nCacheLiveTime = 5\n", ""},
      {"LongestLineTakenWithCarriageReturn", "[QUORVANE]\r\n;" + std::string(196, 'x') + "\r\nCacheLiveTime = 5\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".ini", c.text);
    qvhost::Host host;
    std::string error;
    const bool loaded = host.LoadIni(path, error);
    // Checked before the rows part ways, so it holds for accepted and refused files alike.
    EXPECT_EQ(host.Param("ProgramPort"), nullptr) << "the tail of a line was read as a line of its own";
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << error;
      ASSERT_NE(host.Param("CacheLiveTime"), nullptr);
      EXPECT_EQ(*host.Param("CacheLiveTime"), "5");
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(error, path + c.error);
      // The tag configuration is read from the same file, so its loader has to refuse it with the
      // same message as the parameter store.
      qvhost::Config config;
      EXPECT_FALSE(qvhost::LoadConfig(path, config, error));
      EXPECT_EQ(error, path + c.error);
    }
  }
}

TEST(ParameterStore, DriverKeysTheDriverWouldMisreadAreRefusedWithFileAndLine) {
  struct Case {
    const char* line;
    const char* error;  // after "PATH:3: "; null: accepted
  };
  // The bounds are inclusive and differ by key: 0 is fine for RequestGap but too small for
  // IdlePollPeriod, and 60000 is the last value that one takes. The whole text has to be a decimal
  // number, so '5s' and '0x1F90' are refused although they begin with digits. The message repeats
  // the key as the file spells it, such as 'pausetime'. A time of day needs at least hours and
  // minutes, with 23 the last hour. A key that is not the driver's, like SomethingOfTheHost, is
  // accepted with whatever value it has.
  const Case cases[] = {
      {"ProgramPort = 113138", "ProgramPort = '113138' is not a number from 0 to 65535"},
      {"ProgramPort = -1", "ProgramPort = '-1' is not a number from 0 to 65535"},
      {"ProgramPort = 0x1F90", "ProgramPort = '0x1F90' is not a number from 0 to 65535"},
      {"BreakTime = 8000", "BreakTime = '8000' is not a number from 0 to 1000"},
      {"pausetime = 1001", "pausetime = '1001' is not a number from 0 to 1000"},
      {"PauseTime = -1", "PauseTime = '-1' is not a number from 0 to 1000"},
      {"CacheLiveTime = 5s", "CacheLiveTime = '5s' is not a number from 0 to 2147483647"},
      {"MaxPollDelay = 99999999999", "MaxPollDelay = '99999999999' is not a number from 0 to 2147483647"},
      {"DebugOnlyThisDevice = 300", "DebugOnlyThisDevice = '300' is not a number from 0 to 255"},
      {"RejectedPollsBeforeOffLine = 65539",
       "RejectedPollsBeforeOffLine = '65539' is not a number from -32768 to 32767"},
      {"TurnOffPoll = yes", "TurnOffPoll = 'yes' is not a number from -2147483648 to 2147483647"},
      {"GlobalRTCSet = 7", "GlobalRTCSet = '7' is not a time of day HH:MM:SS or HH:MM"},
      {"GlobalRTCSet = 24:00", "GlobalRTCSet = '24:00' is not a time of day HH:MM:SS or HH:MM"},
      {"RequestGap = -1", "RequestGap = '-1' is not a number from 0 to 60000"},
      {"IdlePollPeriod = 0", "IdlePollPeriod = '0' is not a number from 1 to 60000"},
      {"IdlePollPeriod = 60001", "IdlePollPeriod = '60001' is not a number from 1 to 60000"},
      {"responsetimeout = -5", "responsetimeout = '-5' is not a number from 1 to 60000"},
      {"RequestGap = 0", nullptr},
      {"IdlePollPeriod = 60000", nullptr},
      {"ResponseTimeout = 150", nullptr},
      {"ProgramPort = 65535", nullptr},
      {"ProgramPort = 0", nullptr},
      {"BreakTime = 1000", nullptr},
      {"PauseTime = 0", nullptr},
      {"TurnOffPoll = 2", nullptr},
      {"GlobalRTCSet = 00:45", nullptr},
      {"GlobalRTCSet = 23:59:59", nullptr},
      {"SomethingOfTheHost = anything", nullptr},
  };
  TempDir dir;
  // Gives each row a file of its own, keys0.ini, keys1.ini and so on.
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The lines around the tested one have a purpose. CacheCleanTime is valid and comes first, so
    // its absence after a refusal shows that the keys read before the error are dropped too. The
    // ProgramPort of 999999 is out of range but stands in [Other], so the accepted rows show that
    // the range check stays within the driver's section.
    const std::string path =
        dir.Write("keys" + std::to_string(file++) + ".ini",
                  std::string("[QUORVANE]\nCacheCleanTime = 1000\n") + c.line + "\n[Other]\nProgramPort = 999999\n");
    qvhost::Host host;
    std::string error;
    if (c.error == nullptr) {
      EXPECT_TRUE(host.LoadIni(path, error)) << error;
    } else {
      EXPECT_FALSE(host.LoadIni(path, error));
      EXPECT_EQ(error, path + ":3: " + c.error);
      EXPECT_EQ(host.Param("CacheCleanTime"), nullptr) << "a refused file sets nothing";
    }
  }
}

// A whole plant file that exercises the defaults as well as the values given. South leaves out
// baud and echo. The tag plain leaves out its type, raw gives its type as a number and overrides
// the data type, pump gives bit and bits, and recipe is a list with its set numbers and count.
// ScanRate stands among the driver's keys in [QUORVANE] but ends up in the configuration's scanMs.
const char kFullConfig[] =
    "[QUORVANE]\n"
    "ScanRate = 250\n"
    "CacheLiveTime = 1000\n"
    "[channel:north]\n"
    "port = /dev/ttyUSB0\n"
    "baud = 19200\n"
    "echo = yes\n"
    "units = system, 1, 12\n"
    "[channel:south]\n"
    "port = tcp:192.0.2.5:4001\n"
    "units = 3\n"
    "[tag:flow]\n"
    "channel = north\n"
    "unit = 12\n"
    "type = real\n"
    "word = 20\n"
    "[tag:pump]\n"
    "channel = north\n"
    "unit = 1\n"
    "type = digital\n"
    "word = 4\n"
    "bit = 3\n"
    "bits = 2\n"
    "[tag:recipe]\n"
    "channel = south\n"
    "unit = 3\n"
    "type = iparlist\n"
    "set1 = 1\n"
    "set2 = 2\n"
    "count = 8\n"
    "[tag:plain]\n"
    "channel = south\n"
    "unit = 3\n"
    "word = 7\n"
    "[tag:raw]\n"
    "channel = south\n"
    "unit = 3\n"
    "type = 4\n"
    "word = 9\n"
    "datatype = 0\n";

// Looks a channel up by its exact name, so the tests need not rely on the order in which the
// loader lists them. The pointer leads into config.channels and is good only while that vector is
// unchanged; it is null if there is no such channel, so callers assert before using it.
const qvhost::ChannelConfig* FindChannel(const qvhost::Config& config, const std::string& name) {
  for (const qvhost::ChannelConfig& channel : config.channels) {
    if (channel.name == name) return &channel;
  }
  return nullptr;
}

// Works like FindChannel, with the same limits on the pointer's life, over the tags.
const qvhost::TagConfig* FindTag(const qvhost::Config& config, const std::string& name) {
  for (const qvhost::TagConfig& tag : config.tags) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

TEST(TagConfig, ReadsChannelsAndTagsWithTheirDefaults) {
  TempDir dir;
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(dir.Write("plant.ini", kFullConfig), config, error)) << error;
  EXPECT_EQ(config.scanMs, 250u);

  ASSERT_EQ(config.channels.size(), 2u);
  const qvhost::ChannelConfig* north = FindChannel(config, "north");
  ASSERT_NE(north, nullptr);
  EXPECT_EQ(north->port, "/dev/ttyUSB0");
  EXPECT_EQ(north->settings.baud, 19200u);
  EXPECT_TRUE(north->settings.dropEcho);
  // The units are split at the commas, stripped of blanks and kept as text in the order given;
  // 'system' stands in the same list as the addresses.
  EXPECT_THAT(north->units, ::testing::ElementsAre("system", "1", "12"));
  const qvhost::ChannelConfig* south = FindChannel(config, "south");
  ASSERT_NE(south, nullptr);
  EXPECT_EQ(south->port, "tcp:192.0.2.5:4001");
  // Neither baud nor echo is given for south, so these two lines pin the defaults: 9600 and no
  // dropping of echoes.
  EXPECT_EQ(south->settings.baud, 9600u);
  EXPECT_FALSE(south->settings.dropEcho);
  EXPECT_THAT(south->units, ::testing::ElementsAre("3"));

  // The columns follow the order of the initialisers below. Keys that a tag leaves out are
  // expected at their defaults: word, bit, set1, set2 and count 0, and bits 1.
  struct Expected {
    const char* name;
    const char* channel;
    const char* unit;
    int32_t utype;
    int8_t dataType;
    int word, bit, bits;
    uint32_t set1, set2, count;
  };
  // The type decides two numbers: real gives unit type 6 with data type 2, digital 5 with 0,
  // iparlist 48 with 7, and no type at all gives 4 with 1, as for an integer. Raw has the same
  // unit type 4 as plain, but its 'datatype = 0' replaces the 1 that would follow from the type.
  const Expected expected[] = {
      {"flow", "north", "12", 6, 2, 20, 0, 1, 0, 0, 0},  {"pump", "north", "1", 5, 0, 4, 3, 2, 0, 0, 0},
      {"recipe", "south", "3", 48, 7, 0, 0, 1, 1, 2, 8}, {"plain", "south", "3", 4, 1, 7, 0, 1, 0, 0, 0},
      {"raw", "south", "3", 4, 0, 9, 0, 1, 0, 0, 0},
  };
  // The loop below looks tags up by name and would miss a surplus one; comparing the counts first
  // closes that gap.
  ASSERT_EQ(config.tags.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const qvhost::TagConfig* tag = FindTag(config, e.name);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->channel, e.channel);
    EXPECT_EQ(tag->unit, e.unit);
    EXPECT_EQ(tag->utype, e.utype);
    EXPECT_EQ(tag->dataType, e.dataType);
    EXPECT_EQ(tag->word, e.word);
    EXPECT_EQ(tag->bit, e.bit);
    EXPECT_EQ(tag->bits, e.bits);
    EXPECT_EQ(tag->setId1, e.set1);
    EXPECT_EQ(tag->setId2, e.set2);
    EXPECT_EQ(tag->count, e.count);
  }
}

TEST(TagConfig, ScanRateIsFoundWhateverItsCaseLikeTheDriversKeys) {
  TempDir dir;
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(dir.Write("scan.ini", "[quorvane]\nscanrate = 300\n"), config, error)) << error;
  EXPECT_EQ(config.scanMs, 300u);
  // A new object, so that the 300 loaded above cannot be mistaken for a result of the refused
  // file.
  qvhost::Config refused;
  EXPECT_FALSE(qvhost::LoadConfig(dir.Write("scan2.ini", "[QUORVANE]\nSCANRATE = 10\n"), refused, error));
  // Only the range is matched here; the complete message for a ScanRate of 10 is in the table of
  // bad configurations.
  EXPECT_THAT(error, HasSubstr("is not a number from 50 to 3600000"));
}

// One file the loader must refuse. The name becomes part of the test's name, so GoogleTest needs
// it to be unique and made of letters, digits and underscores. The error is the whole message,
// with PATH standing where the file's path belongs, because the temporary directory is known only
// when the test runs.
struct BadConfig {
  const char* name;
  const char* text;  // null: the file does not exist
  const char* error;
};

// Holds no state; it ties the table's rows to the test body through GetParam.
class BadConfigTest : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigTest, IsRefusedWithAMessage) {
  const BadConfig& c = GetParam();
  TempDir dir;
  // For a null text nothing is written and the path names a file that does not exist.
  const std::string path = c.text ? dir.Write("bad.ini", c.text) : dir.path() + "/missing.ini";
  qvcmd::GatewayConfig config;
  std::string error;
  EXPECT_FALSE(qvcmd::LoadGatewayConfig(path, config, error));
  std::string expected = c.error;
  // Replaces the first PATH only, which is enough because an expected message names the file once.
  const size_t at = expected.find("PATH");
  if (at != std::string::npos) expected.replace(at, 4, path);
  // The whole message is compared, so changing a word of it in the loader means changing the row
  // too.
  EXPECT_EQ(error, expected);
}

#define QV_CHANNEL "[channel:a]\nport = /dev/ttyS0\nunits = 1\n"
#define QV_TAG "[tag:t]\nchannel = a\nunit = 1\n"

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigTest,
    ::testing::Values(
        BadConfig{"MissingFile", nullptr, "cannot read PATH"},
        BadConfig{"SyntaxError", QV_CHANNEL "not a key at all\n",
                  "PATH:4: 'not a key at all' is not KEY = VALUE, a [SECTION] header or a comment"},
        BadConfig{"SectionHeaderWithoutItsBracket", QV_CHANNEL "[tag:t\nchannel = a\n",
                  "PATH:4: '[tag:t' has no closing ']'"},
        BadConfig{"ContinuationLine", "[channel:a]\nport = /dev/ttyS0\nunits = 1\n  2\n",
                  "PATH:4: an indented line here would continue the value of 'units' (line 3): continuation lines are "
                  "not taken; give the value on one line"},
        BadConfig{"IndentedKeyUnderAKey", "[channel:a]\nport = /dev/ttyS0\n; a comment\n\n\tunits = 1\n",
                  "PATH:5: an indented line here would continue the value of 'port' (line 2): continuation lines are "
                  "not taken; give the value on one line"},
        BadConfig{"SectionNameTooLongForTheReader",
                  QV_CHANNEL "[tag:plant.north.building.7.pump.station.3.outlet.pressure]\nchannel = a\nunit = 1\n",
                  "PATH:4: a section name is at most 49 characters long (a longer one is cut by the INI reader)"},
        BadConfig{"ChannelKeyGivenTwice", QV_CHANNEL "port = /dev/ttyS1\n",
                  "PATH:4: [channel:a]: port is given twice (first on line 2)"},
        BadConfig{"TagKeyGivenTwiceInAnotherCase", QV_CHANNEL QV_TAG "word = 1\nWord = 2\n",
                  "PATH:8: [tag:t]: Word is given twice (first on line 7)"},
        BadConfig{"MqttKeyGivenTwice", QV_CHANNEL "[mqtt]\nqos = 0\nqos = 1\n",
                  "PATH:6: [mqtt]: qos is given twice (first on line 5)"},
        BadConfig{"TcpPortOutOfRange", "[channel:a]\nport = tcp:127.0.0.1:65536\nunits = 1\n",
                  "PATH:2: [channel:a]: port = 'tcp:127.0.0.1:65536': the TCP port '65536' is not a number from 1 to "
                  "65535"},
        BadConfig{"TcpPortZero", "[channel:a]\nport = tcp:127.0.0.1:0\nunits = 1\n",
                  "PATH:2: [channel:a]: port = 'tcp:127.0.0.1:0': the TCP port '0' is not a number from 1 to 65535"},
        BadConfig{"TcpPortNotANumber", "[channel:a]\nport = tcp:127.0.0.1:modbus\nunits = 1\n",
                  "PATH:2: [channel:a]: port = 'tcp:127.0.0.1:modbus': the TCP port 'modbus' is not a number from 1 "
                  "to 65535"},
        BadConfig{"TcpPortMissing", "[channel:a]\nport = tcp:localhost\nunits = 1\n",
                  "PATH:2: [channel:a]: port = 'tcp:localhost': a TCP port is named tcp:HOST:PORT"},
        BadConfig{"ListWithoutItsBlock", QV_CHANNEL QV_TAG "type = iparlist\nset1 = 1\n",
                  "PATH:4: [tag:t]: an iparlist tag needs set1, set2 and count (missing: set2, count)"},
        BadConfig{"RealListWithoutAnything", QV_CHANNEL QV_TAG "type = rparlist\n",
                  "PATH:4: [tag:t]: a rparlist tag needs set1, set2 and count (missing: set1, set2, count)"},
        BadConfig{"ListCountZero", QV_CHANNEL QV_TAG "type = ipar\nset1 = 1\nset2 = 1\ncount = 0\n",
                  "PATH:10: [tag:t]: count = 0: an ipar tag takes 1 to 42 values"},
        BadConfig{"IntegerListCountAboveItsLimit",
                  QV_CHANNEL QV_TAG "type = iparlist\nset1 = 1\nset2 = 1\ncount = 43\n",
                  "PATH:10: [tag:t]: count = 43: an iparlist tag takes 1 to 42 values"},
        BadConfig{"RealListCountAboveItsLimit", QV_CHANNEL QV_TAG "type = rparlist\nset1 = 2\nset2 = 1\ncount = 6\n",
                  "PATH:10: [tag:t]: count = 6: a rparlist tag takes 1 to 5 values"},
        BadConfig{"RealAtTheLastWord", QV_CHANNEL QV_TAG "type = realevent\nword = 249\n",
                  "PATH:8: [tag:t]: word = 249: a realevent tag spans its word and the next, so its word is 0 to 248"},
        BadConfig{"SetPointOnAUnit", QV_CHANNEL QV_TAG "type = setp\n",
                  "PATH:6: [tag:t]: a setp tag is made on unit system (it addresses the line's units through it), "
                  "not on unit 1"},
        BadConfig{"OnLineCountOnAUnit", QV_CHANNEL QV_TAG "type = online\n",
                  "PATH:6: [tag:t]: an online tag is made on unit system (it addresses the line's units through it), "
                  "not on unit 1"},
        BadConfig{"ProgramOnAUnit", QV_CHANNEL QV_TAG "type = 512\n",
                  "PATH:6: [tag:t]: a program tag is made on unit system (it addresses the line's units through it), "
                  "not on unit 1"},
        BadConfig{"SelectedIntegerOnAUnit", QV_CHANNEL QV_TAG "type = isd\n",
                  "PATH:6: [tag:t]: an isd tag is made on unit system (it addresses the line's units through it), "
                  "not on unit 1"},
        BadConfig{"SelectedRealOnAUnit", QV_CHANNEL QV_TAG "type = rsd\n",
                  "PATH:6: [tag:t]: a rsd tag is made on unit system (it addresses the line's units through it), "
                  "not on unit 1"},
        BadConfig{"WordOnSystem",
                  "[channel:a]\nport = /dev/ttyS0\nunits = system\n[tag:t]\nchannel = a\nunit = system\n",
                  "PATH:6: [tag:t]: an integer tag is made on a unit 1 to 254, not on system"},
        BadConfig{"RealOnSystem",
                  "[channel:a]\nport = /dev/ttyS0\nunits = system\n[tag:t]\nchannel = a\nunit = system\ntype = real\n",
                  "PATH:6: [tag:t]: a real tag is made on a unit 1 to 254, not on system"},
        BadConfig{"ModeOnSystem",
                  "[channel:a]\nport = /dev/ttyS0\nunits = system\n[tag:t]\nchannel = a\nunit = system\ntype = mode\n",
                  "PATH:6: [tag:t]: a mode tag is made on a unit 1 to 254, not on system"},
        BadConfig{"UnknownChannelKey", QV_CHANNEL "speed = 9600\n", "PATH:4: [channel:a]: unknown key 'speed'"},
        BadConfig{"MistypedChannelKey", QV_CHANNEL "Bauds = 9600\n",
                  "PATH:4: [channel:a]: unknown key 'Bauds' (did you mean 'baud'?)"},
        BadConfig{"BadBaud", QV_CHANNEL "baud = 12345\n",
                  "PATH:4: [channel:a]: baud = '12345' is not a supported line speed"},
        BadConfig{"EchoNotYesOrNo", QV_CHANNEL "echo = maybe\n",
                  "PATH:4: [channel:a]: echo = 'maybe' is not yes/no, true/false, on/off or 1/0"},
        BadConfig{"ChannelWithoutPort", "; plant\n[channel:a]\nunits = 1\n", "PATH:2: [channel:a]: no port"},
        BadConfig{"UnitAddressOutOfRange", "[channel:a]\nport = /dev/ttyS0\nunits = 1, 300\n",
                  "PATH:3: [channel:a]: units: '300' is not system or a unit address 1 to 254"},
        BadConfig{"UnitListedTwice", "[channel:a]\nport = /dev/ttyS0\nunits = 1, 01\n",
                  "PATH:3: [channel:a]: units: '01' is listed twice"},
        BadConfig{"UnknownTagKey", QV_CHANNEL QV_TAG "adress = 3\n", "PATH:7: [tag:t]: unknown key 'adress'"},
        BadConfig{"WordOutOfRange", QV_CHANNEL QV_TAG "word = 250\n",
                  "PATH:7: [tag:t]: word = '250' is not a number from 0 to 249"},
        BadConfig{"ModeTagWithoutSystem", QV_CHANNEL QV_TAG "type = mode\n",
                  "PATH:6: [tag:t]: a mode tag goes through unit system: add system to the units of [channel:a]"},
        BadConfig{"MessageFlagTagWithoutSystem", QV_CHANNEL QV_TAG "type = sysmsgd\n",
                  "PATH:6: [tag:t]: a sysmsgd tag goes through unit system: add system to the units of [channel:a]"},
        BadConfig{"MqttUrlWithoutScheme", QV_CHANNEL "[mqtt]\nurl = broker:1883\n",
                  "PATH:5: [mqtt]: url = 'broker:1883' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        BadConfig{"MqttUrlBadPort", QV_CHANNEL "[mqtt]\nurl = mqtt://broker:70000\n",
                  "PATH:5: [mqtt]: url = 'mqtt://broker:70000' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        BadConfig{"MqttTlsWithoutCa", QV_CHANNEL "[mqtt]\nurl = mqtts://broker\n",
                  "PATH:5: [mqtt]: mqtts:// needs ca_file"},
        BadConfig{"MqttTwoPasswords", QV_CHANNEL "[mqtt]\nuser = u\npassword_file = /p\npassword_env = P\n",
                  "PATH:7: [mqtt]: give password_file or password_env, not both"},
        BadConfig{"MqttPasswordWithoutUser", QV_CHANNEL "[mqtt]\npassword_env = P\n",
                  "PATH:4: [mqtt]: a password needs a user"},
        BadConfig{"MqttQos2", QV_CHANNEL "[mqtt]\nqos = 2\n", "PATH:5: [mqtt]: qos = '2' is not a number from 0 to 1"},
        BadConfig{"MqttWritesNotYesOrNo", QV_CHANNEL "[mqtt]\nwrites = maybe\n",
                  "PATH:5: [mqtt]: writes = 'maybe' is not yes/no, true/false, on/off or 1/0"},
        BadConfig{"MqttPasswordOnTheLine", QV_CHANNEL "[mqtt]\npassword = secret\n",
                  "PATH:5: [mqtt]: a password is not written in the configuration: give password_file or password_env"},
        BadConfig{"MqttPrefixWithWildcard", QV_CHANNEL "[mqtt]\nprefix = site/#\n",
                  "PATH:5: [mqtt]: prefix = 'site/#' must not hold '+' or '#' or end with '/'"},
        BadConfig{"TagWritableNotYesOrNo", QV_CHANNEL QV_TAG "writable = sometimes\n",
                  "PATH:7: [tag:t]: writable = 'sometimes' is not yes/no, true/false, on/off or 1/0"},
        BadConfig{"WordNotANumber", QV_CHANNEL QV_TAG "word = ten\n",
                  "PATH:7: [tag:t]: word = 'ten' is not a number from 0 to 249"},
        BadConfig{"MessageCodeOutOfRange", QV_CHANNEL QV_TAG "type = sysmsgd\nword = 32\n",
                  "PATH:8: [tag:t]: word is the message code of a sysmsgd tag, 0 to 31"},
        BadConfig{"BitOutOfRange", QV_CHANNEL QV_TAG "bit = 16\n",
                  "PATH:7: [tag:t]: bit = '16' is not a number from 0 to 15"},
        BadConfig{"UnknownType", QV_CHANNEL QV_TAG "type = pressure\n", "PATH:7: [tag:t]: unknown type 'pressure'"},
        BadConfig{"UnknownChannel", QV_CHANNEL "[tag:t]\nchannel = b\nunit = 1\n", "PATH:5: [tag:t]: no channel 'b'"},
        BadConfig{"TagWithoutUnit", QV_CHANNEL "[tag:t]\nchannel = a\n",
                  "PATH:4: [tag:t]: a tag needs channel and unit"},
        BadConfig{"TagOnAUnitTheChannelDoesNotList", QV_CHANNEL "[tag:t]\nchannel = a\nunit = 2\n",
                  "PATH:6: [tag:t]: unit 2 is not in the units of [channel:a]"},
        BadConfig{"TagUnitOutOfRange", QV_CHANNEL "[tag:t]\nchannel = a\nunit = 0\n",
                  "PATH:6: [tag:t]: unit '0' is not system or a unit address 1 to 254"},
        BadConfig{"TagGivenTwice", QV_CHANNEL QV_TAG "word = 1\n[tag:t]\nchannel = a\nunit = 1\n",
                  "PATH:8: [tag:t] is given twice (first on line 4)"},
        BadConfig{"TagGivenTwiceInAnotherCase", QV_CHANNEL QV_TAG "[TAG:t]\nchannel = a\nunit = 1\n",
                  "PATH:7: [TAG:t] is given twice (first on line 4)"},
        BadConfig{"ChannelGivenTwice", QV_CHANNEL "[channel:a]\nbaud = 19200\n",
                  "PATH:4: [channel:a] is given twice (first on line 1)"},
        BadConfig{"MistypedSectionKind", "[chanel:line0]\nport = /dev/ttyS0\n",
                  "PATH:1: unknown section [chanel:line0] (did you mean '[channel:line0]'?)"},
        BadConfig{"ScanRateTooShort", "[QUORVANE]\nScanRate = 10\n",
                  "PATH:2: [QUORVANE]: ScanRate = '10' is not a number from 50 to 3600000"}),
    [](const ::testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

TEST(TagConfig, TheMqttSectionWithItsDefaults) {
  TempDir dir;
  const struct {
    const char* text;
    const char* host;
    int port;
    bool tls;
    const char* prefix;
    const char* clientId;
    int qos;
    bool writes;
  } cases[] = {
      {"[mqtt]\nname = north\n", "127.0.0.1", 1883, false, "quorvane/north", "quorvane-north", 1, false},
      {"[MQTT]\nURL = mqtt://broker.site\nname = n\nqos = 0\nwrites = yes\n", "broker.site", 1883, false, "quorvane/n",
       "quorvane-n", 0, true},
      {"[mqtt]\nurl = mqtts://10.0.0.5\nca_file = /ca.crt\nname = n\nprefix = plant/a\nclient_id = gw-a\n", "10.0.0.5",
       8883, true, "plant/a", "gw-a", 1, false},
      {"[mqtt]\nurl = mqtts://10.0.0.5:9883/\nca_file = /ca.crt\nname = n\n", "10.0.0.5", 9883, true, "quorvane/n",
       "quorvane-n", 1, false},
  };
  for (const auto& c : cases) {
    // A new configuration for each row, so that a value set by one row cannot hide a default
    // missing in the next.
    qvcmd::GatewayConfig config;
    std::string error;
    ASSERT_TRUE(qvcmd::LoadGatewayConfig(dir.Write("m.ini", std::string(QV_CHANNEL) + c.text), config, error)) << error;
    EXPECT_TRUE(config.mqtt.present) << c.text;
    EXPECT_EQ(config.mqtt.host, c.host) << c.text;
    EXPECT_EQ(config.mqtt.port, c.port) << c.text;
    EXPECT_EQ(config.mqtt.tls, c.tls) << c.text;
    EXPECT_EQ(config.mqtt.prefix, c.prefix) << c.text;
    EXPECT_EQ(config.mqtt.clientId, c.clientId) << c.text;
    EXPECT_EQ(config.mqtt.qos, c.qos) << c.text;
    EXPECT_EQ(config.mqtt.writes, c.writes) << c.text;
  }
  qvcmd::GatewayConfig without;
  std::string error;
  ASSERT_TRUE(qvcmd::LoadGatewayConfig(dir.Write("n.ini", QV_CHANNEL), without, error)) << error;
  // Present tells whether the file has the section. The other fields are filled in either way, as
  // the checks below show, so they cannot be used to tell the two cases apart.
  EXPECT_FALSE(without.mqtt.present);
  // run --mqtt without the section: the same names as a section that gives none.
  qvcmd::GatewayConfig bare;
  ASSERT_TRUE(qvcmd::LoadGatewayConfig(dir.Write("b.ini", std::string(QV_CHANNEL) + "[mqtt]\nqos = 1\n"), bare, error))
      << error;
  // The default name is not spelled out. The test asks that it is not empty, that it is the same
  // with and without the section, and that the prefix and the client id are built from it.
  ASSERT_FALSE(bare.mqtt.name.empty());
  EXPECT_EQ(without.mqtt.name, bare.mqtt.name);
  EXPECT_EQ(without.mqtt.prefix, "quorvane/" + bare.mqtt.name);
  EXPECT_EQ(without.mqtt.clientId, "quorvane-" + bare.mqtt.name);
  EXPECT_EQ(without.mqtt.host, "127.0.0.1");
  EXPECT_EQ(without.mqtt.port, 1883);
}

TEST(TagConfig, SectionKindsAndKeysMatchIgnoringCase) {
  TempDir dir;
  qvhost::Config config;
  std::string error;
  // Section kinds, keys and the word system come in mixed case, while the names after the colon
  // are expected back as written. The tag s is on 'SYSTEM' and its channel lists 'System': the two
  // match only if both are brought to the same spelling.
  const std::string ini = dir.Write("case.ini",
                                    "[Channel:a]\nPort = /dev/ttyS0\nUNITS = System, 7\nEcho = On\n"
                                    "[TAG:t]\nChannel = a\nUnit = 7\nWord = 3\n[tag:s]\nchannel = a\nunit = SYSTEM\n"
                                    "type = online\n");
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
  ASSERT_EQ(config.channels.size(), 1u);
  EXPECT_EQ(config.channels[0].name, "a");
  EXPECT_EQ(config.channels[0].port, "/dev/ttyS0");
  EXPECT_TRUE(config.channels[0].settings.dropEcho);
  // The loader stores the unit as 'system' however the file spells it, so later code can compare
  // it directly.
  EXPECT_THAT(config.channels[0].units, ::testing::ElementsAre("system", "7"));
  ASSERT_EQ(config.tags.size(), 2u);
  const qvhost::TagConfig* t = FindTag(config, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->unit, "7");
  EXPECT_EQ(t->word, 3);
  ASSERT_NE(FindTag(config, "s"), nullptr);
  EXPECT_EQ(FindTag(config, "s")->unit, "system");
  // A known key in unusual case must not be taken for an unknown one and warned about.
  EXPECT_TRUE(config.warnings.empty());
}

TEST(TagConfig, EchoTakesTheUsualWordsForYesAndNo) {
  TempDir dir;
  // Four pairs of words, two of them with capitals, since the words are matched ignoring case like
  // the keys.
  const std::pair<const char*, bool> cases[] = {{"yes", true}, {"TRUE", true},   {"on", true},   {"1", true},
                                                {"no", false}, {"false", false}, {"Off", false}, {"0", false}};
  for (const auto& [word, drop] : cases) {
    SCOPED_TRACE(word);
    qvhost::Config config;
    std::string error;
    // The channel has no units key and still loads; the port is the one thing it cannot do
    // without.
    const std::string ini = dir.Write("echo.ini", std::string("[channel:a]\nport = /dev/ttyS0\necho = ") + word + "\n");
    ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
    // With at() a missing channel throws and fails the test, where an index would read beyond the
    // vector.
    EXPECT_EQ(config.channels.at(0).settings.dropEcho, drop);
  }
}

TEST(TagConfig, UnknownDriverKeysAndSectionsAreWarnedAboutOrWithStrictRefused) {
  TempDir dir;
  const std::string ini = dir.Write("typo.ini",
                                    "[QUORVANE]\nScanRat = 500\nCacheLifeTime = 5000\nsetrtcatinit = 1\nZebra = 1\n"
                                    "[Quorvane]\nprogramportaddress = 127.0.0.1\n"
                                    "[Other]\nMaxPollDelay = 1\n" QV_CHANNEL);
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
  // The warnings come in the order of the file. Zebra resembles no known key and gets no
  // suggestion. [Other] is named once as a section, without a warning for the key in it.
  EXPECT_THAT(config.warnings,
              ::testing::ElementsAre(
                  ini + ":2: [QUORVANE]: unknown key 'ScanRat' (did you mean 'ScanRate'?)",
                  ini + ":3: [QUORVANE]: unknown key 'CacheLifeTime' (did you mean 'CacheLiveTime'?)",
                  ini + ":5: [QUORVANE]: unknown key 'Zebra'", ini + ":8: section [Other] is not one quorvane reads"));
  qvhost::Config strict;
  // The fourth argument asks for strict reading: the first warning becomes the error, with the
  // same text, and the load fails.
  EXPECT_FALSE(qvhost::LoadConfig(ini, strict, error, true));
  EXPECT_EQ(error, ini + ":2: [QUORVANE]: unknown key 'ScanRat' (did you mean 'ScanRate'?)");
}

// The line timing keys pass from [QUORVANE] to the driver like its other keys, and a mistyped one
// is named with the key meant.
TEST(TagConfig, LineTimingKeysPassThroughAndTheirTyposAreNamed) {
  TempDir dir;
  const std::string ini = dir.Write("timing.ini",
                                    "[QUORVANE]\nRequestGap = 1\nidlepollperiod = 200\nResponseTimeout = 300\n"
                                    "RequestGapp = 5\nIdlePolPeriod = 5\nResponseTimout = 5\n" QV_CHANNEL);
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
  EXPECT_THAT(
      config.warnings,
      ::testing::ElementsAre(ini + ":5: [QUORVANE]: unknown key 'RequestGapp' (did you mean 'RequestGap'?)",
                             ini + ":6: [QUORVANE]: unknown key 'IdlePolPeriod' (did you mean 'IdlePollPeriod'?)",
                             ini + ":7: [QUORVANE]: unknown key 'ResponseTimout' (did you mean 'ResponseTimeout'?)"));
  // The same file is read again through the parameter store. Unknown keys do not make LoadIni
  // fail, so the mistyped lines do not stand in the way of the right ones.
  qvhost::Host host;
  ASSERT_TRUE(host.LoadIni(ini, error)) << error;
  // The first pair names its type because the type of the list is deduced from it; the bare braces
  // after it could not supply one.
  for (const auto& [key, value] : {std::pair<const char*, const char*>{"RequestGap", "1"},
                                   {"IdlePollPeriod", "200"},
                                   {"ResponseTimeout", "300"}}) {
    ASSERT_NE(host.Param(key), nullptr) << key;
    EXPECT_EQ(*host.Param(key), value) << key;
  }
}

TEST(TagConfig, ADeviceServesOneChannel) {
  TempDir dir;
  std::string error;
  // A pseudo-terminal provides a real device path for the link below to point to, without needing
  // serial hardware.
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  const std::string link = dir.path() + "/line";
  // Gives the device a second name. Comparing the two names as text would let two channels share
  // one line; the loader has to see where the link leads.
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string first, second;
    bool refused;
  };
  // A TCP line is told apart by its port as well: 4001 twice is refused, 4001 and 4002 on the same
  // host are not.
  const Case cases[] = {
      {"SameName", "/dev/ttyS0", "/dev/ttyS0", true},
      {"SameTcpServer", "tcp:127.0.0.1:4001", "tcp:127.0.0.1:4001", true},
      {"SameDeviceByALink", pty.slavePath(), link, true},
      {"TwoDevices", "/dev/ttyS0", "/dev/ttyS1", false},
      {"TwoTcpPorts", "tcp:127.0.0.1:4001", "tcp:127.0.0.1:4002", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sections are named so that the one later in the file comes first in name order.
    const std::string path = dir.Write(std::string(c.name) + ".ini", "[channel:b]\nunits = 1\nport = " + c.first +
                                                                         "\n[channel:a]\nport = " + c.second + "\n");
    qvhost::Config config;
    EXPECT_EQ(qvhost::LoadConfig(path, config, error), !c.refused) << error;
    if (c.refused) {
      EXPECT_EQ(error, path + ":5: [channel:a]: port '" + c.second + "' is already the port of [channel:b]");
    }
  }
  // Removes the link itself, not the terminal it points to.
  std::remove(link.c_str());
}

TEST(TagConfig, TheHostOpensADeviceForOneChannelOnly) {
  TempDir dir;
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  const std::string link = dir.path() + "/line";
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  qvhost::Host host;
  // The host is attached before a channel is opened on it; the test stops here if that fails.
  ASSERT_TRUE(host.Attach(error)) << error;
  int32_t driverError = 0;
  // A result of 0 or more means the channel is open; a negative one is a failure, with the reason
  // in driverError.
  ASSERT_GE(host.OpenChannel(pty.slavePath(), 2, driverError), 0);
  // While the first channel stays open, the device must be refused both by the same name and by
  // the link. This guards the host itself, since OpenChannel is called here without the
  // configuration loader and its own check.
  for (const std::string& name : {pty.slavePath(), link}) {
    EXPECT_LT(host.OpenChannel(name, 2, driverError), 0) << name;
    EXPECT_NE(driverError, 0);
  }
  // Closes the first channel while the terminal and the link still exist.
  host.CloseAll();
  std::remove(link.c_str());
}

TEST(TagValues, UnitTypesByNameOrNumber) {
  // Names match ignoring case, and a number is taken in decimal or hexadecimal, so '0x40' gives
  // 64. A number is checked as well: 3 is no known type and gives -1, like an unknown name or an
  // empty text. Failure has to be -1 and not 0, because 0 is the type integerevent.
  const std::pair<const char*, int32_t> cases[] = {
      {"integer", 4}, {"REAL", 6},  {"Digital", 5}, {"integerevent", 0}, {"iparlist", 48}, {"online", 768},
      {"48", 48},     {"0x40", 64}, {"3", -1},      {"pressure", -1},    {"", -1},
  };
  for (const auto& [text, utype] : cases) EXPECT_EQ(qvhost::UnitTypeByName(text), utype) << text;
}

TEST(TagValues, TypedValuesBecomeHostBuffers) {
  struct Case {
    int8_t dataType;
    const char* text;
    bool ok;
    const char* bytes;
  };
  // Numbers are laid out low byte first. Data type 1 is a 16-bit word that takes -32768 to 65535,
  // so '-1' and '65535' give the same bytes FF FF. A leading zero does not mean octal: '010' is
  // ten, 0A 00. Data type 2 is a single: 1.5 is 0x3FC00000, stored as 00 00 C0 3F, while 1e40 and
  // inf do not fit. Data type 7 is text, and its length of 4 for '1;2' includes the closing NUL.
  const Case cases[] = {
      {1, "12", true, "0C 00"},    {1, "-1", true, "FF FF"},        {1, "0x1234", true, "34 12"},
      {1, "65535", true, "FF FF"}, {1, "-32768", true, "00 80"},    {1, "65536", false, ""},
      {1, "-32769", false, ""},    {1, "1.5", false, ""},           {1, "", false, ""},
      {0, "5", true, "05 00"},     {2, "1.5", true, "00 00 C0 3F"}, {2, "-2.5", true, "00 00 20 C0"},
      {2, "1.5x", false, ""},      {7, "1;2", true, "31 3B 32 00"}, {1, "010", true, "0A 00"},
      {2, "1e40", false, ""},      {2, "inf", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as data type " + std::to_string(c.dataType));
    uint8_t buffer[512];
    // Filled with a byte that no row expects, so that a byte counted in the length but not written
    // shows up instead of passing for a zero.
    std::memset(buffer, 0xEE, sizeof buffer);
    int16_t length = 0;
    EXPECT_EQ(qvhost::EncodeValue(c.dataType, c.text, buffer, length), c.ok);
    // After a refusal the buffer and the length are not looked at; the result alone counts.
    if (c.ok) {
      EXPECT_EQ(Hex(buffer, static_cast<size_t>(length)), c.bytes);
    }
  }
  // A text too long for a request buffer is refused rather than cut.
  uint8_t buffer[512];
  int16_t length = 0;
  // 600 characters against a buffer of 512 bytes.
  EXPECT_FALSE(qvhost::EncodeValue(7, std::string(600, '1'), buffer, length));
}

// A tag of the given type as the loader makes it.
qvhost::TagConfig TagOf(const char* name, const char* type, const char* unit = "1", uint32_t count = 0, int bits = 1) {
  // Channel and word need no parameters, since the checks on values depend on the type, unit,
  // count and bits.
  qvhost::TagConfig tag;
  tag.name = name;
  tag.channel = "line";
  tag.unit = unit;
  tag.utype = qvhost::UnitTypeByName(type);
  // Has to come after the line above, because the data type is derived from the unit type just
  // set.
  tag.dataType = qvhost::DefaultDataType(tag.utype);
  tag.count = count;
  tag.bits = bits;
  return tag;
}

TEST(WriteChecks, EveryTypeTakesItsValuesAndRefusesOthersWithTheReason) {
  // The value is a plain C string, which ends at its first NUL; values with a NUL inside have a
  // table of their own further down.
  struct Case {
    qvhost::TagConfig tag;
    const char* value;
    std::string error;  // empty: accepted
  };
  const qvhost::TagConfig w = TagOf("w5", "integer");
  const qvhost::TagConfig ev = TagOf("ev", "integerevent");
  const qvhost::TagConfig bit = TagOf("bit", "digital");
  // Four bits wide, so its largest value is 15, where the one-bit tag above stops at 1.
  const qvhost::TagConfig nibble = TagOf("nib", "digital", "1", 0, 4);
  const qvhost::TagConfig real = TagOf("r", "real");
  const qvhost::TagConfig mode = TagOf("m", "mode");
  const qvhost::TagConfig recipe = TagOf("recipe", "iparlist", "1", 8);
  const qvhost::TagConfig reals = TagOf("reals", "rparlist", "1", 2);
  const qvhost::TagConfig ipar = TagOf("p", "ipar", "1", 2);
  const qvhost::TagConfig isa = TagOf("sel", "isa");
  const qvhost::TagConfig isd = TagOf("isd", "isd", "system");
  const qvhost::TagConfig setp = TagOf("sp", "setp", "system");
  const qvhost::TagConfig program = TagOf("prog", "program", "system");
  // The fixed start of a message: the tag, its type and the values it takes. The reason for the
  // refusal follows, so a user sees the rule together with the mistake.
  const std::string words = "tag w5 (integer, an integer -32768..32767 or 0x0000..0xFFFF): ";
  const std::string reals1 = "tag r (real, a finite real within single precision): ";
  const std::string list = "tag recipe (iparlist, 8 integers 0..255 separated by ';'): ";
  // Notation matters for a word: decimal 40000 is out of range, while 0x8000 to 0xFFFF are taken
  // as bit patterns. This is stricter than EncodeValue, which takes 65535 in decimal. Elements are
  // counted from 1 in messages, one ';' may end a list, and ',' may stand for the decimal point.
  // In program, 001002003010020 reads as unit 1, count 2, code 3 and the bytes 10 and 20; without
  // the last group the count does not match. Setp stops at 254, where isd takes 255.
  const Case cases[] = {
      {w, "-32768", ""},
      {w, "32767", ""},
      {w, "0x7fff", ""},
      {w, "010", ""},
      {w, "40000", (words + "'40000' is out of range").c_str()},
      {w, "-32769", (words + "'-32769' is out of range").c_str()},
      {w, "1.5", (words + "'1.5' is not an integer").c_str()},
      {w, "1e3", (words + "'1e3' is not an integer").c_str()},
      {w, "0xFFFF", ""},  // the word's 16 bits, as Modbus tools take them: -1
      {w, "0x8000", ""},
      {w, "0x10000", (words + "'0x10000' is out of range").c_str()},
      {w, "-0x8001", (words + "'-0x8001' is out of range").c_str()},
      {real, "1e-50", reals1 + "'1e-50' is too small for single precision (it would be written as 0)"},
      {real, "-1e-46", reals1 + "'-1e-46' is too small for single precision (it would be written as 0)"},
      {real, "1e-40", ""},  // a subnormal single, not zero
      {real, "0", ""},
      {reals, "1.5;1e-60",
       "tag reals (rparlist, 2 reals separated by ';'): element 2 '1e-60' is too small for single "
       "precision (it would be written as 0)"},
      {w, "", (words + "'' is not a number").c_str()},
      {w, "hello", (words + "'hello' is not a number").c_str()},
      {ev, "-5", ""},
      {bit, "0", ""},
      {bit, "1", ""},
      {bit, "2", "tag bit (digital, 0 or 1): '2' is out of range"},
      {bit, "-1", "tag bit (digital, 0 or 1): '-1' is out of range"},
      {nibble, "15", ""},
      {nibble, "16", "tag nib (digital, an integer 0..15): '16' is out of range"},
      {real, "-2.5e3", ""},
      {real, "3.4e38", ""},
      {real, "1e40", "tag r (real, a finite real within single precision): '1e40' is out of range"},
      {real, "inf", "tag r (real, a finite real within single precision): 'inf' is out of range"},
      {real, "nan", "tag r (real, a finite real within single precision): 'nan' is out of range"},
      {real, "1.5x", "tag r (real, a finite real within single precision): '1.5x' is not a number"},
      {mode, "0", ""},
      {mode, "65535", ""},
      {mode, "-1", "tag m (mode, an integer 0..65535): '-1' is out of range"},
      {recipe, "1;2;3;4;5;6;7;255", ""},
      {recipe, "1;2;3;4;5;6;7;8;", ""},
      {recipe, "9;8;x;4;5;6;7;8", (list + "element 3 'x' is not a number").c_str()},
      {recipe, "5;5", (list + "2 elements given, 8 needed").c_str()},
      {recipe, "1;2;3;4;5;6;7;8;9;10", (list + "10 elements given, 8 needed").c_str()},
      {recipe, "1;2;3;4;5;6;7;256", (list + "element 8 '256' is out of range").c_str()},
      {recipe, "1;;3;4;5;6;7;8", (list + "element 2 '' is not a number").c_str()},
      {reals, "1.5;-2,25", ""},
      {reals, "1.5;1e39", "tag reals (rparlist, 2 reals separated by ';'): element 2 '1e39' is out of range"},
      {TagOf("many", "rparlist", "1", 6), "1;2;3;4;5;6",
       "tag many (rparlist, 6 reals separated by ';'): at most 5 reals are written at once"},
      {TagOf("none", "iparlist", "1", 0), "1",
       "tag none (iparlist, 0 integers 0..255 separated by ';'): its count is 0, so there is nothing to write"},
      {ipar, "010020", ""},
      {ipar, "010", ""},  // the block is written from its first parameter for the groups given
      {ipar, "010020030", "tag p (ipar, 1 to 2 groups of three digits 000..255): 3 groups given, 1 to 2 wanted"},
      {ipar, "", "tag p (ipar, 1 to 2 groups of three digits 000..255): 0 groups given, 1 to 2 wanted"},
      {ipar, "01002",
       "tag p (ipar, 1 to 2 groups of three digits 000..255): '01002' is not a run of three-digit groups"},
      {ipar, "010300", "tag p (ipar, 1 to 2 groups of three digits 000..255): element 2 '300' is out of range"},
      {isa, "3.1.2.7", ""},
      {isa, "3.1.2", "tag sel (isa, unit.set1.set2.index, unit 1..254, the others 0..255): 3 numbers given, 4 needed"},
      {isa, "0.1.2.7", "tag sel (isa, unit.set1.set2.index, unit 1..254, the others 0..255): unit '0' is out of range"},
      {isa, "3.1.999.7",
       "tag sel (isa, unit.set1.set2.index, unit 1..254, the others 0..255): element 3 '999' is out of range"},
      {isd, "255", ""},
      {isd, "256", "tag isd (isd, an integer 0..255): '256' is out of range"},
      {TagOf("isd1", "isd", "1"), "5", "tag isd1 (isd, an integer 0..255): is written on unit system, not unit 1"},
      {setp, "0", ""},
      {setp, "255", "tag sp (setp, an integer 0..254): '255' is out of range"},
      {program, "001002003010020", ""},
      {program, "001002003010",
       "tag prog (program, three-digit groups: unit, count n 0..34, code, n bytes 000..255): 1 data bytes given, 2 "
       "counted"},
      {program,
       "00103500"
       "3",
       "tag prog (program, three-digit groups: unit, count n 0..34, code, n bytes 000..255): count '035' is out of "
       "range"},
      {program, "0010",
       "tag prog (program, three-digit groups: unit, count n 0..34, code, n bytes 000..255): '0010' is not a run of "
       "at least three three-digit groups"},
      {TagOf("online", "online", "system"), "3", "tag online (online, read-only): cannot be written"},
      {TagOf("msg", "sysmsg"), "1", "tag msg (sysmsg, read-only): cannot be written"},
      {TagOf("msgd", "sysmsgd"), "1", "tag msgd (sysmsgd, read-only): cannot be written"},
  };
  // Values that carry a NUL inside them (an MQTT payload can): the whole text is the value.
  const struct {
    qvhost::TagConfig tag;
    // A std::string with an explicit length, since a C string would lose what follows the NUL.
    // '2.25', the NUL and 'garbage' make 4 + 1 + 7 = 12 characters.
    std::string value;
    std::string error;
  } withNul[] = {
      {real, std::string("2.25\0garbage", 12), reals1 + "'2.25\\x00garbage' is not a number"},
      {w, std::string("12\0", 3), words + "'12\\x00' is not a number"},
      {recipe, std::string("1;2;3;4;5;6;7;8\0", 16), list + "element 8 '8\\x00' is not a number"},
  };
  for (const auto& c : withNul) {
    SCOPED_TRACE(c.tag.name);
    std::string error;
    // A number parser that stops at the NUL would see a valid 2.25 and drop the rest unnoticed.
    // The value must be refused, and the message shows the NUL as \x00 so that it can be seen.
    EXPECT_FALSE(qvhost::CheckWriteValue(c.tag, c.value, error));
    EXPECT_EQ(error, c.error);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag.name + " = '" + c.value + "'");
    std::string error;
    // A row with an empty error expects acceptance. The string is new for each row, so the
    // comparison after it also shows that an accepted value leaves no message behind.
    EXPECT_EQ(qvhost::CheckWriteValue(c.tag, c.value, error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

// `write` echoes what went to the unit as a read shows it, not the text as typed.
TEST(WriteChecks, WhatWasWrittenIsEchoedAsAReadShowsIt) {
  // The text shown follows from the value and the tag's type. 0xFFFF in an integer reads back as
  // -1, while 0x10 in a mode is 16. Reals take their shortest form, lists are rewritten element by
  // element, so '010;2;0x03;' becomes '10;2;3' without the last separator, and '1,50' becomes 1.5.
  // An ipar keeps its three-digit groups.
  const struct {
    qvhost::TagConfig tag;
    const char* typed;
    const char* shown;
  } cases[] = {
      {TagOf("w", "integer"), "012", "12"},
      {TagOf("w", "integer"), "+7", "7"},
      {TagOf("w", "integer"), "0xFFFF", "-1"},
      {TagOf("w", "integer"), "0x7fff", "32767"},
      {TagOf("m", "mode"), "0x10", "16"},
      {TagOf("b", "digital", "1", 0, 4), "0x0F", "15"},
      {TagOf("r", "real"), "2.50", "2.5"},
      {TagOf("r", "real"), "1e-40", "1e-40"},
      {TagOf("r", "real"), "0.1", "0.1"},
      {TagOf("l", "iparlist", "1", 3), "010;2;0x03;", "10;2;3"},
      {TagOf("l", "rparlist", "1", 2), "1,50;2", "1.5;2"},
      {TagOf("p", "ipar", "1", 2), "010020", "010020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag.name) + " = " + c.typed);
    std::string error;
    // The value is checked first, as WrittenText is used here for accepted values only.
    ASSERT_TRUE(qvhost::CheckWriteValue(c.tag, c.typed, error)) << error;
    EXPECT_EQ(qvhost::WrittenText(c.tag, c.typed), c.shown);
  }
}

TEST(DriverCodes, EveryCodeHasANameAndMeaningAndARowInTheReadme) {
  // The path is a macro that the build has to define. If the README cannot be opened, the test
  // fails rather than passing with nothing compared.
  std::ifstream file(QV_README_PATH);
  ASSERT_TRUE(file) << QV_README_PATH;
  std::stringstream readme;
  readme << file.rdbuf();
  int known = 0;
  // Tries the numbers from 0 to 5000 and skips those without an entry. A code above 5000 would
  // escape this test unless the bound is raised.
  for (int32_t code = 0; code <= 5000; ++code) {
    const qvhost::DriverErrorInfo* info = qvhost::FindDriverError(code);
    if (info == nullptr) continue;
    ++known;
    // The README adds the exit status to the meaning of codes that count as no answer, so the
    // expected cell gets the same addition.
    const std::string meaning = qvhost::IsNoAnswer(code) ? std::string(info->meaning) + " (exit 3)" : info->meaning;
    // Built as the README's table row, character by character: number, name in backquotes,
    // meaning. A difference in spacing or wording there counts as a missing row.
    const std::string row = "| " + std::to_string(code) + " | `" + info->name + "` | " + meaning + " |";
    EXPECT_NE(readme.str().find(row), std::string::npos) << "README lacks the row " << row;
  }
  // The loop passes over a code that has lost its entry; this count catches it. A new code needs a
  // README row and a higher number here.
  EXPECT_EQ(known, 18);
  EXPECT_EQ(qvhost::DriverErrorText(23), "23 unit off line");
  EXPECT_EQ(qvhost::DriverErrorText(4711), "4711 unknown code");
}

// The README's table of the driver's keys: a row for every key of the driver's table, with the
// default the driver reads (the line timings' defaults are rules the README states in words).
TEST(DriverKeys, EveryKeyHasARowInTheReadmeWithTheDriversDefault) {
  std::ifstream file(QV_README_PATH);
  ASSERT_TRUE(file) << QV_README_PATH;
  // Collected from all tables of the README whose rows begin with a backquoted cell, not from one
  // particular table.
  std::vector<std::pair<std::string, std::string>> rows;  // first cell, second cell
  for (std::string line; std::getline(file, line);) {
    // Takes only table rows whose first cell begins with a backquote, which leaves out prose,
    // headings and the rows that begin with an error code.
    if (line.rfind("| `", 0) != 0) continue;
    const size_t second = line.find(" | ", 2);
    if (second == std::string::npos) continue;
    const size_t third = line.find(" | ", second + 3);
    if (third == std::string::npos) continue;
    // For '| `A` | 5 | text |' the separators are found at 5 and 9, so the first cell is the 3
    // characters from 2, '`A`', and the second is the 9 - 5 - 3 = 1 character from 8, '5'.
    rows.emplace_back(line.substr(2, second - 2), line.substr(second + 3, third - second - 3));
  }
  // Gives the second cell of the first row that names the key. One cell may hold several keys,
  // hence the search inside it, and the backquotes keep a name from matching as part of a longer
  // one. No row gives nullopt, which the callers tell apart from an empty cell.
  const auto defaultInReadme = [&rows](const std::string& name) -> std::optional<std::string> {
    for (const auto& [keys, value] : rows) {
      if (keys.find("`" + name + "`") != std::string::npos) return value;
    }
    return std::nullopt;
  };
  for (const QvDriverIntKey& key : kQvDriverIntKeys) {
    SCOPED_TRACE(key.name);
    const std::optional<std::string> shown = defaultInReadme(key.name);
    ASSERT_TRUE(shown.has_value()) << "README lacks a row for " << key.name;
    // Keys of other kinds need a row, but their second cell is not compared with the table's
    // number.
    if (key.kind == QV_KEY_INTEGER || key.kind == QV_KEY_FLAG) {
      EXPECT_EQ(*shown, std::to_string(key.defaultValue));
    }
  }
  for (const QvDriverTextKey& key : kQvDriverTextKeys) {
    SCOPED_TRACE(key.name);
    const std::optional<std::string> shown = defaultInReadme(key.name);
    ASSERT_TRUE(shown.has_value()) << "README lacks a row for " << key.name;
    // An empty default is written as the plain word empty in the README; other texts stand in
    // backquotes.
    EXPECT_EQ(*shown, *key.defaultText == '\0' ? std::string("empty") : "`" + std::string(key.defaultText) + "`");
  }
}

TEST(TagValues, CompletedReadsAreShownByTheirTypes) {
  struct Case {
    int8_t dataType;
    int32_t utype;
    const char* bytes;
    const char* shown;
  };
  // The same bytes FE FF are -2 for unit type 4 and 65534 for 768, so the data type alone does not
  // settle how a word is shown. The single 00 00 4C 41 is 0x414C0000, or 12.75. In the list of
  // reals the bytes spell '1.5000;2.0000;', and both the trailing zeros and the last separator go.
  // For type 128 the third byte, 0x11, is the code 17, the two before it follow in reverse order
  // as '0 2', and a count byte of 0 shows as 'none'.
  const Case cases[] = {
      {1, 4, "FE FF", "-2"},       // a signed word
      {1, 768, "FE FF", "65534"},  // counts and modes are unsigned
      {1, 64, "02 00", "2"},
      {2, 6, "00 00 4C 41", "12.75"},
      {2, 6, "00 00 40 40", "3"},        // shortest form, not "3."
      {2, 6, "CD CC CC 3D", "0.1"},      // the shortest text that reads back as the same single
      {7, 48, "33 3B 36 3B 00", "3;6"},  // no separator at the end
      {7, 49, "31 2E 35 30 30 30 3B 32 2E 30 30 30 30 3B 00", "1.5;2"},
      {1, 128, "02 00 11 01", "code 17 (0 2)"},  // a queued system message, its count byte last
      {1, 128, "00 00 00 00", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Filled by hand in place of a completed read. FormatValue is given nothing but the request,
    // so the data type and the unit type have to be set in it along with the bytes.
    qvhost::Request request;
    request.dcb.dataType = c.dataType;
    request.dcb.utype = c.utype;
    const Bytes bytes = FromHex(c.bytes);
    std::copy(bytes.begin(), bytes.end(), request.buffer);
    EXPECT_EQ(qvhost::FormatValue(request), c.shown);
  }
}

TEST(TagValues, DigitalReadsShowTheirBitsOfTheWord) {
  struct Case {
    uint32_t uaddr;  // word << 8 | bit
    int16_t bits;
    const char* word;  // the 16-bit word the driver hands back, low byte first
    const char* shown;
  };
  // The bits are shifted down and cut to the width asked for. FF 03 is 0x03FF, where bit 4 is set
  // and bit 10 is not. For 0x0504 with 4 bits, 0x00F0 shifted by 4 gives 15. For 0x050C with 8
  // bits, 0xF000 shifted by 12 gives 15 as well, because only four bits are left above bit 12; the
  // next word is not drawn in.
  const Case cases[] = {
      {0x0504, 1, "FF 03", "1"},                              // word 1023, bit 4 set
      {0x050A, 1, "FF 03", "0"},                              // bit 10 clear
      {0x0500, 1, "FE FF", "0"},  {0x050F, 1, "00 80", "1"},  // the top bit
      {0x0504, 4, "F0 00", "15"},                             // four bits from bit 4
      {0x050C, 8, "00 F0", "15"},  // wider than the word holds above bit 12: the bits there are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    qvhost::Request request;
    // Data type 0 and unit type 5 are what the loader gives a digital tag, as the pump tag shows.
    request.dcb.dataType = 0;
    request.dcb.utype = 5;
    // The driver hands back the whole word, so FormatValue needs the bit number from the low byte
    // of the address and the width from ucnt to pick out the part to show.
    request.dcb.uaddr = c.uaddr;
    request.dcb.ucnt = c.bits;
    const Bytes bytes = FromHex(c.word);
    std::copy(bytes.begin(), bytes.end(), request.buffer);
    EXPECT_EQ(qvhost::FormatValue(request), c.shown);
  }
}

}  // namespace
}  // namespace hostrt
