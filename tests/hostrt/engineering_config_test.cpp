// The engineering keys of a [tag:…] section as the loader reads them, and what it refuses, with the
// file and line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "hostrt_support.h"

namespace hostrt {
namespace {

// The tag types made on unit system; the others go on unit 1.
bool OnSystem(const std::string& type) {
  // Each name is compared by content, since type is a std::string, and the match is exact and
  // case-sensitive. A type not listed here falls through to unit 1.
  for (const char* name : {"isd", "rsd", "setp", "program", "online"}) {
    if (type == name) return true;
  }
  return false;
}

// A file with one channel and one tag whose section ends with the given lines (the tag's keys start
// on line 8).
std::string WithTag(TempDir& dir, const std::string& type, const std::string& keys) {
  return dir.Write("tag.ini", "[channel:line]\nport = /dev/null\nunits = system, 1\n[tag:t]\nchannel = line\nunit = " +
                                  std::string(OnSystem(type) ? "system" : "1") + "\ntype = " + type + "\n" + keys);
}

TEST(EngineeringKeys, AreReadIntoTheTag) {
  TempDir dir;
  // The description holds a comma and a space and must come back whole, while the deadband is
  // given in percent and must come back in engineering units.
  const std::string ini = WithTag(dir, "integer",
                                  "raw_low = 0\nraw_high = 1000\neng_low = -20\neng_high = 80\nclamp = yes\n"
                                  "eng_unit = m3/h\ndecimals = 2\ndescription = Inflow, tank 3\ndeadband = 2.5%\n"
                                  "publish_interval = 2000\n");
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
  // The reference points into config, so the second half of the test loads into a Config of its
  // own instead of reusing this one.
  const qvhost::TagEngineering& e = config.tags.at(0).engineering;
  EXPECT_TRUE(e.scaled);
  EXPECT_TRUE(e.scaling.ranges);
  EXPECT_TRUE(e.scaling.clamp);
  EXPECT_EQ(e.scaling.rawHigh, 1000);
  EXPECT_EQ(e.scaling.engLow, -20);
  EXPECT_EQ(e.unit, "m3/h");
  EXPECT_EQ(e.decimals, 2);
  EXPECT_EQ(e.description, "Inflow, tank 3");
  // The percentage is resolved at load time against eng_high - eng_low: 80 - (-20) = 100, and 2.5
  // % of that is 2.5. The stored deadband is therefore an absolute amount.
  EXPECT_DOUBLE_EQ(e.deadband, 2.5) << "2.5 % of a span of 100";
  EXPECT_EQ(e.publishIntervalMs, 2000u);

  // The upper-case SCALE checks that key names are matched without regard to case. A deadband
  // without a percent sign is taken as it stands, so it needs no span.
  const std::string linear = WithTag(dir, "real", "SCALE = -0.5\noffset = 4\ndeadband = 0.2\n");
  qvhost::Config second;
  ASSERT_TRUE(qvhost::LoadConfig(linear, second, error)) << error;
  const qvhost::TagEngineering& l = second.tags.at(0).engineering;
  EXPECT_TRUE(l.scaled);
  // ranges tells the two forms of scaling apart: false means scale and offset apply, true means
  // the raw and engineering ends do. scaled is true for both.
  EXPECT_FALSE(l.scaling.ranges);
  EXPECT_EQ(l.scaling.scale, -0.5);
  EXPECT_EQ(l.scaling.offset, 4);
  EXPECT_DOUBLE_EQ(l.deadband, 0.2);
  // -1 stands for decimals not given, which keeps it distinct from an explicit 0, the lowest value
  // the loader accepts.
  EXPECT_EQ(l.decimals, -1);
}

TEST(EngineeringKeys, ATagWithoutThemIsAsItWas) {
  TempDir dir;
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(WithTag(dir, "integer", ""), config, error)) << error;
  const qvhost::TagEngineering& e = config.tags.at(0).engineering;
  EXPECT_FALSE(e.scaled);
  EXPECT_FALSE(e.Shown());
  EXPECT_EQ(e.deadband, 0);
  EXPECT_EQ(e.publishIntervalMs, 0u);
}

TEST(EngineeringKeys, WhatIsWrongIsRefusedWithItsLine) {
  struct Case {
    const char* type;
    const char* keys;
    const char* message;  // after "FILE:"
  };
  const Case cases[] = {
      {"iparlist", "count = 3\nscale = 0.1\n",
       "9: [tag:t]: scale means nothing on an iparlist tag: it is for integer, digital and real tags, their event "
       "types, isd and rsd"},
      {"online", "eng_unit = units\n", "8: [tag:t]: eng_unit means nothing on an online tag"},
      {"mode", "deadband = 1\n", "8: [tag:t]: deadband means nothing on a mode tag"},
      {"sysmsg", "decimals = 1\n", "8: [tag:t]: decimals means nothing on a sysmsg tag"},
      {"setp", "publish_interval = 1000\n",
       "8: [tag:t]: publish_interval means nothing on a setp tag: it is write-only"},
      {"integer", "scale = 0\n", "8: [tag:t]: scale = 0 maps every raw value onto one"},
      {"integer", "scale = 0x10\n", "8: [tag:t]: scale = '0x10' is not a number"},
      {"integer", "offset = ten\n", "8: [tag:t]: offset = 'ten' is not a number"},
      {"integer", "scale = 0.1\nraw_low = 0\n",
       "9: [tag:t]: give scale and offset, or raw_low, raw_high, eng_low and eng_high, not both"},
      {"integer", "raw_low = 0\nraw_high = 10\neng_low = 0\n",
       "8: [tag:t]: raw_low, raw_high, eng_low and eng_high go together: eng_high is missing"},
      {"integer", "raw_low = 5\nraw_high = 5\neng_low = 0\neng_high = 1\n",
       "9: [tag:t]: raw_high is raw_low: the range is empty"},
      {"integer", "raw_low = 0\nraw_high = 5\neng_low = 1\neng_high = 1\n",
       "11: [tag:t]: eng_high is eng_low: the range is empty"},
      {"integer", "scale = 0.1\nclamp = yes\n",
       "9: [tag:t]: clamp holds values within eng_low..eng_high: give raw_low, raw_high, eng_low and eng_high"},
      {"integer", "clamp = maybe\n", "8: [tag:t]: clamp = 'maybe' is not yes/no, true/false, on/off or 1/0"},
      {"integer", "decimals = 10\n", "8: [tag:t]: decimals = '10' is not a whole number from 0 to 9"},
      {"integer", "decimals = 1.5\n", "8: [tag:t]: decimals = '1.5' is not a whole number from 0 to 9"},
      {"integer", "publish_interval = -1\n",
       "8: [tag:t]: publish_interval = '-1' is not a whole number from 0 to 86400000"},
      {"integer", "deadband = -1\n",
       "8: [tag:t]: deadband = '-1' is not a number 0 or more, or a percentage 0% to 100% of the span"},
      {"integer", "deadband = 101%\n",
       "8: [tag:t]: deadband = '101%' is not a number 0 or more, or a percentage 0% to 100% of the span"},
      {"integer", "scale = 0.1\ndeadband = 5%\n",
       "9: [tag:t]: a deadband in % is of the span eng_low..eng_high: give raw_low, raw_high, eng_low and eng_high, "
       "or the deadband in engineering units"},
      {"integer", "eng_units = %\n", "8: [tag:t]: unknown key 'eng_units' (did you mean 'eng_unit'?)"},
  };
  // The checks in this loop are EXPECT, so one failing row does not hide the others, and the keys
  // printed with it identify the row.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ini = WithTag(dir, c.type, c.keys);
    qvhost::Config config;
    std::string error;
    EXPECT_FALSE(qvhost::LoadConfig(ini, config, error)) << c.keys;
    // Only the start of the error is compared, so text may follow the part given in the table. The
    // path returned for the file is put in front because it differs with the temporary directory.
    EXPECT_THAT(error, ::testing::StartsWith(ini + ":" + c.message)) << c.keys;
  }
}

// Every tag type, by what it is: the quantities take every key; on the others each key that
// describes a quantity is refused on its own line.
TEST(EngineeringKeys, AreTakenOnEveryNumericTypeAndEachRefusedOnEveryOtherType) {
  struct Type {
    const char* name;
    const char* needs;  // the type's own keys, after "type" (line 7)
    bool numeric;
  };
  const Type types[] = {
      {"integer", "", true},
      {"digital", "", true},
      {"real", "", true},
      {"integerevent", "", true},
      {"digitalevent", "", true},
      {"realevent", "", true},
      {"isd", "", true},
      {"rsd", "", true},
      {"ipar", "set1 = 1\nset2 = 1\ncount = 3\n", false},
      {"iparlist", "set1 = 1\nset2 = 1\ncount = 3\n", false},
      {"rparlist", "set1 = 1\nset2 = 1\ncount = 3\n", false},
      {"isa", "", false},
      {"rsa", "", false},
      {"mode", "", false},
      {"sysmsg", "", false},
      {"sysmsgd", "", false},
      {"setp", "", false},
      {"program", "", false},
      {"online", "", false},
  };
  // description and publish_interval are left out because they do not depend on the value being a
  // quantity; an online tag accepts both, as the last test shows.
  const char* const keys[] = {"scale = 0.1",  "offset = 1", "raw_low = 0",  "raw_high = 10", "eng_low = 0",
                              "eng_high = 1", "clamp = no", "eng_unit = %", "decimals = 1",  "deadband = 1"};
  for (const Type& type : types) {
    TempDir dir;
    const std::string needs = type.needs;
    const size_t line = 8 + static_cast<size_t>(std::count(needs.begin(), needs.end(), '\n'));
    // The message uses the article that fits the type name, so a vowel first gives "an ipar" and
    // anything else gives "a rsa".
    const std::string article = std::string("aeiou").find(type.name[0]) == std::string::npos ? "a " : "an ";
    if (type.numeric) {
      const std::string ini = WithTag(dir, type.name,
                                      needs +
                                          "raw_low = 0\nraw_high = 10\neng_low = 0\neng_high = 1\nclamp = yes\n"
                                          "eng_unit = %\ndecimals = 1\ndeadband = 10%\n");
      qvhost::Config config;
      std::string error;
      // This has to be ASSERT: the lines below read tags.at(0), which would throw if a failed load
      // left no tag. A failure here also ends the test for the remaining types.
      ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << type.name << ": " << error;
      EXPECT_TRUE(config.tags.at(0).engineering.Shown()) << type.name;
      // The span is 1 - 0 = 1, so 10 % gives 0.1.
      EXPECT_DOUBLE_EQ(config.tags.at(0).engineering.deadband, 0.1) << type.name;
      continue;
    }
    // One key goes in at a time, so none can be masked by the refusal of another. raw_low alone
    // would be an incomplete set on a numeric tag, yet here the type must be what is reported.
    // Even clamp = no is refused, though it asks for nothing.
    for (const char* key : keys) {
      const std::string ini = WithTag(dir, type.name, needs + key + "\n");
      qvhost::Config config;
      std::string error;
      EXPECT_FALSE(qvhost::LoadConfig(ini, config, error)) << type.name << ": " << key;
      // Takes the characters before the first space, so "scale = 0.1" gives "scale". An entry in
      // keys without a space would make find return npos, and this constructor would throw.
      const std::string name(key, std::string(key).find(' '));
      EXPECT_THAT(error, ::testing::StartsWith(ini + ":" + std::to_string(line) + ": [tag:t]: " + name +
                                               " means nothing on " + article + type.name + " tag"))
          << type.name << ": " << key;
    }
  }
}

TEST(EngineeringKeys, DescriptionAndPublishIntervalGoOnAnyReadTag) {
  TempDir dir;
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(WithTag(dir, "online", "description = units on line\npublish_interval = 60000\n"),
                                 config, error))
      << error;
  EXPECT_EQ(config.tags.at(0).engineering.description, "units on line");
  EXPECT_EQ(config.tags.at(0).engineering.publishIntervalMs, 60000u);
  // Shown() stays false although two engineering keys are set: neither a description nor a publish
  // interval changes how the value is presented.
  EXPECT_FALSE(config.tags.at(0).engineering.Shown());
}

}  // namespace
}  // namespace hostrt
