// The engineering fields of a tag's JSON line and MQTT payload, and the retained description of what
// its value means.
#include <gtest/gtest.h>

#include <string>

#include "tags.h"
#include "value_json.h"

namespace {

// Compares the JSON text made from a tag's engineering settings with exact strings, so key order,
// escaping and number format are all fixed by these tests. One test covers the fields added beside
// each value, the other the description of the tag itself. Both start from default settings and
// change a few, which shows what each setting adds and what is left out when nothing is set.
qvhost::TagEngineering Scaled(double scale, double offset) {
  qvhost::TagEngineering engineering;
  engineering.scaled = true;
  engineering.scaling.scale = scale;
  engineering.scaling.offset = offset;
  return engineering;
}

TEST(EngineeringFields, GoBesideTheValueOnlyOnTagsThatShapeItOrHaveAUnit) {
  struct Case {
    const char* what;
    qvhost::TagEngineering engineering;
    // Null and an empty string are different things here: null means no value has been read and
    // must come out as a JSON null.
    const char* raw;  // null: pending
    const char* fields;
  };
  qvhost::TagEngineering unit;
  // The quotes in the unit must come out escaped, or they would end the JSON string early.
  unit.unit = "m3/h \"net\"";
  qvhost::TagEngineering decimals;
  decimals.decimals = 2;
  qvhost::TagEngineering publishing;
  publishing.deadband = 5;
  publishing.publishIntervalMs = 2000;
  publishing.description = "counter";
  const Case cases[] = {
      {"scaled", Scaled(0.1, 0), "1003", ",\"raw\":\"1003\",\"eng_unit\":\"\""},
      {"scaled, pending", Scaled(0.1, 0), nullptr, ",\"raw\":null,\"eng_unit\":\"\""},
      {"a unit, escaped", unit, "7", ",\"raw\":\"7\",\"eng_unit\":\"m3/h \\\"net\\\"\""},
      {"decimals only", decimals, "12", ",\"raw\":\"12\",\"eng_unit\":\"\""},
      {"deadband, interval and description: the value is the raw one", publishing, "12", ""},
      {"none", {}, "12", ""},
  };
  for (const Case& c : cases) {
    // The object is left open on purpose: the fields are appended to it, each with its leading
    // comma, and closing it is left to the caller.
    std::string out = "{\"value\":\"x\"";
    // A std::string must not be built from a null pointer, so pending cases get an empty one that
    // is never passed on.
    const std::string raw = c.raw ? c.raw : "";
    qvcmd::AppendEngineeringFields(out, c.engineering, c.raw ? &raw : nullptr);
    EXPECT_EQ(out, std::string("{\"value\":\"x\"") + c.fields) << c.what;
  }
}

TEST(EngineeringMeta, SaysTheScalingInTheFormItWasGiven) {
  qvhost::TagEngineering level = Scaled(0.1, -5);
  level.unit = "%";
  level.decimals = 1;
  level.description = "Tank 3, \"level\"";
  level.deadband = 0.5;
  level.publishIntervalMs = 60000;
  // A tag scaled by factor gives scale and offset, with no range keys.
  EXPECT_EQ(qvcmd::EngineeringMeta(level),
            "{\"description\":\"Tank 3, \\\"level\\\"\",\"eng_unit\":\"%\",\"decimals\":1,\"scale\":0.1,\"offset\":-5,"
            "\"deadband\":0.5,\"publish_interval\":60000}");

  // A tag scaled by ranges gives its four limits and clamp in place of scale and offset. engLow is
  // above engHigh, and the limits are written as given, not sorted.
  qvhost::TagEngineering inflow;
  inflow.scaled = true;
  inflow.scaling.ranges = true;
  inflow.scaling.rawLow = 0;
  inflow.scaling.rawHigh = 4095;
  inflow.scaling.engLow = 250;
  inflow.scaling.engHigh = -1.5e-7;
  inflow.scaling.clamp = true;
  inflow.deadband = 2.5;
  EXPECT_EQ(qvcmd::EngineeringMeta(inflow),
            "{\"description\":\"\",\"eng_unit\":\"\",\"decimals\":null,\"raw_low\":0,\"raw_high\":4095,\"eng_low\":250,"
            "\"eng_high\":-1.5e-07,\"clamp\":true,\"deadband\":2.5,\"publish_interval\":0}");

  // Without scaling neither form appears, while unset decimals are written as null and the
  // deadband and interval as 0.
  qvhost::TagEngineering described;
  described.description = "units on line";
  EXPECT_EQ(qvcmd::EngineeringMeta(described),
            "{\"description\":\"units on line\",\"eng_unit\":\"\",\"decimals\":null,\"deadband\":0,"
            "\"publish_interval\":0}");
  EXPECT_EQ(qvcmd::EngineeringMeta({}), "") << "a tag with none of the keys has no meta topic";
}

}  // namespace
