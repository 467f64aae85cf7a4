// The engineering keys of a [tag:…] section as the loader reads them, and what it refuses, with the
// file and line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "hostrt_support.h"

namespace hostrt {
namespace {

// A file with one channel and one tag whose section ends with the given lines (the tag's keys start
// on line 8).
std::string WithTag(TempDir& dir, const std::string& type, const std::string& keys) {
  return dir.Write("tag.ini", "[channel:line]\nport = /dev/null\nunits = system, 1\n[tag:t]\nchannel = line\nunit = " +
                                  std::string(type == "isd" || type == "setp" || type == "online" ? "system" : "1") +
                                  "\ntype = " + type + "\n" + keys);
}

TEST(EngineeringKeys, AreReadIntoTheTag) {
  TempDir dir;
  const std::string ini = WithTag(dir, "integer",
                                  "raw_low = 0\nraw_high = 1000\neng_low = -20\neng_high = 80\nclamp = yes\n"
                                  "eng_unit = m3/h\ndecimals = 2\ndescription = Inflow, tank 3\ndeadband = 2.5%\n"
                                  "publish_interval = 2000\n");
  qvhost::Config config;
  std::string error;
  ASSERT_TRUE(qvhost::LoadConfig(ini, config, error)) << error;
  const qvhost::TagEngineering& e = config.tags.at(0).engineering;
  EXPECT_TRUE(e.scaled);
  EXPECT_TRUE(e.scaling.ranges);
  EXPECT_TRUE(e.scaling.clamp);
  EXPECT_EQ(e.scaling.rawHigh, 1000);
  EXPECT_EQ(e.scaling.engLow, -20);
  EXPECT_EQ(e.unit, "m3/h");
  EXPECT_EQ(e.decimals, 2);
  EXPECT_EQ(e.description, "Inflow, tank 3");
  EXPECT_DOUBLE_EQ(e.deadband, 2.5) << "2.5 % of a span of 100";
  EXPECT_EQ(e.publishIntervalMs, 2000u);

  const std::string linear = WithTag(dir, "real", "SCALE = -0.5\noffset = 4\ndeadband = 0.2\n");
  qvhost::Config second;
  ASSERT_TRUE(qvhost::LoadConfig(linear, second, error)) << error;
  const qvhost::TagEngineering& l = second.tags.at(0).engineering;
  EXPECT_TRUE(l.scaled);
  EXPECT_FALSE(l.scaling.ranges);
  EXPECT_EQ(l.scaling.scale, -0.5);
  EXPECT_EQ(l.scaling.offset, 4);
  EXPECT_DOUBLE_EQ(l.deadband, 0.2);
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
       "9: [tag:t]: scale means nothing on a iparlist tag: it is for integer, digital and real tags, their event "
       "types, isd and rsd"},
      {"online", "eng_unit = units\n", "8: [tag:t]: eng_unit means nothing on a online tag"},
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
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ini = WithTag(dir, c.type, c.keys);
    qvhost::Config config;
    std::string error;
    EXPECT_FALSE(qvhost::LoadConfig(ini, config, error)) << c.keys;
    EXPECT_THAT(error, ::testing::StartsWith(ini + ":" + c.message)) << c.keys;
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
  EXPECT_FALSE(config.tags.at(0).engineering.Shown());
}

}  // namespace
}  // namespace hostrt
