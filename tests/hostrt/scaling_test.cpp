// The scaling of numeric tags and its inverse, with no host: what a raw value is shown as, what an
// engineering value is written as, and the limits of each tag type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scaling.h"
#include "tag_engineering.h"
#include "tags.h"
#include "write_rules.h"

namespace {

using ::testing::HasSubstr;

// Builds the scale-and-offset form, engineering = raw * scale + offset: with scale 0.5 and offset
// -40, raw 100 reads as 10. The ranges flag and the clamp keep their defaults, so the range fields
// play no part.
qvhost::LinearScaling Linear(double scale, double offset) {
  qvhost::LinearScaling scaling;
  scaling.scale = scale;
  scaling.offset = offset;
  return scaling;
}

// Builds the two-point form: rawLow maps to engLow, rawHigh to engHigh, and the values between lie
// on the straight line. Ranges(1000, 1004, -50, 50) puts raw 1002 at -50 + 2 * 100 / 4 = 0. The
// engineering ends may run high to low. Unless clamp is asked for, the line goes on past both
// ends.
qvhost::LinearScaling Ranges(double rawLow, double rawHigh, double engLow, double engHigh, bool clamp = false) {
  qvhost::LinearScaling scaling;
  scaling.ranges = true;
  scaling.rawLow = rawLow;
  scaling.rawHigh = rawHigh;
  scaling.engLow = engLow;
  scaling.engHigh = engHigh;
  scaling.clamp = clamp;
  return scaling;
}

// Zero or more decimals give fixed notation with that many digits, even for 1e20, and a half goes
// away from zero. A count of -1 asks for the short form instead, which drops trailing zeros and
// binary noise and may use an exponent, as 1e-05 does. NaN and the infinities come out as words
// whatever the count.
TEST(DecimalText, IsExactToItsDecimalsWithoutBinaryNoise) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {1003 * 0.1, 1, "100.3"},  // 100.30000000000001 in binary
      {1003 * 0.1, -1, "100.3"},
      {1003 * 0.1, 3, "100.300"},
      {0.1 + 0.2, -1, "0.3"},
      {12, 2, "12.00"},
      {11.99998, 2, "12.00"},
      {2.675, 2, "2.68"},  // 2.67499999999999982 in binary: the half is taken on the decimal value
      {-2.675, 2, "-2.68"},
      {0.5, 0, "1"},
      {-0.5, 0, "-1"},
      {0.49999, 0, "0"},
      {9.995, 2, "10.00"},  // the carry runs through every digit
      {999.95, 1, "1000.0"},
      {0.006, 2, "0.01"},
      {0.004, 2, "0.00"},
      {0.0006, 2, "0.00"},
      {-0.004, 2, "0.00"},  // no negative zero
      {-0.0, 1, "0.0"},
      {0, 0, "0"},
      {-3276.8, 1, "-3276.8"},
      {1e20, 1, "100000000000000000000.0"},
      {1e-5, -1, "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
      {-std::numeric_limits<double>::infinity(), -1, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvhost::DecimalText(c.value, c.decimals), c.text) << c.value << " to " << c.decimals << " decimals";
  }
}

// Each row is checked both ways: raw to engineering, then the expected engineering value back to
// raw. The return trip starts from the table's figure and not from the computed one, so an error
// in one direction can't cancel an error in the other.
TEST(Scaling, MapsRawValuesOntoEngineeringOnesAndBack) {
  struct Case {
    const char* what;
    qvhost::LinearScaling scaling;
    double raw;
    double eng;
  };
  const Case cases[] = {
      {"scale", Linear(0.1, 0), 1003, 100.3},
      {"scale and offset", Linear(0.5, -40), 100, 10},
      {"negative scale", Linear(-0.25, 100), 400, 0},
      {"negative scale, negative raw", Linear(-0.25, 100), -400, 200},
      {"ranges, low end", Ranges(1000, 1004, -50, 50), 1000, -50},
      {"ranges, middle", Ranges(1000, 1004, -50, 50), 1002, 0},
      {"ranges, high end", Ranges(1000, 1004, -50, 50), 1004, 50},
      {"ranges given high to low", Ranges(0, 4095, 100, 0), 4095, 0},
      {"4-20 mA on 0..4095", Ranges(0, 4095, 4, 20), 4095.0 / 2, 12},
  };
  for (const Case& c : cases) {
    const double eng = qvhost::ToEngineering(c.scaling, c.raw);
    // Compared as text at six decimals because the products carry binary noise: 1003 * 0.1 is not
    // exactly the double nearest to 100.3.
    EXPECT_EQ(qvhost::DecimalText(eng, 6), qvhost::DecimalText(c.eng, 6)) << c.what;
    // The range is wide enough to leave the limits out of it, and its last field, false, keeps the
    // raw value unrounded. The 4-20 mA row needs that: 12 maps back to 2047.5, which rounding to a
    // whole raw value would move.
    const qvhost::RawResult back = qvhost::ToRaw(c.scaling, {-1e9, 1e9, false}, c.eng);
    EXPECT_EQ(back.fit, qvhost::RawFit::Fits) << c.what;
    EXPECT_NEAR(back.raw, c.raw, 1e-9) << c.what;
  }
}

TEST(Scaling, WritesTakeTheNearestRawValueAndHalfAStepGoesAwayFromZero) {
  // The limits of a signed 16-bit word. The true asks for a whole raw value, so ToRaw rounds
  // before it hands the result back.
  const qvhost::RawRange words{-32768, 32767, true};
  struct Case {
    qvhost::LinearScaling scaling;
    double eng;
    double raw;
  };
  const Case cases[] = {
      {Linear(0.1, 0), 12.3, 123},     // 122.99999999999999 in binary
      {Linear(0.1, 0), 12.34, 123},    // below the half
      {Linear(0.1, 0), 12.35, 124},    // the half: 123.49999999999999 in binary
      {Linear(0.1, 0), 12.36, 124},    // above the half
      {Linear(0.1, 0), -12.35, -124},  // the half of a negative value
      {Linear(0.1, 0), -12.34, -123},
      {Linear(-0.1, 0), 12.35, -124},  // a negative scale
      {Linear(-0.1, 0), -12.35, 124},
      {Linear(2, 1), 4, 2},                // (4 - 1) / 2 = 1.5
      {Linear(2, 1), -2, -2},              // -1.5
      {Ranges(0, 1000, 0, 100), 0.05, 1},  // 0.5 of a raw step
      {Ranges(0, 1000, 0, 100), 0.04, 0},
  };
  for (const Case& c : cases) {
    const qvhost::RawResult result = qvhost::ToRaw(c.scaling, words, c.eng);
    EXPECT_EQ(result.fit, qvhost::RawFit::Fits) << c.eng;
    // Exact equality holds here because the rounded raw values are whole numbers, which a double
    // represents exactly.
    EXPECT_EQ(result.raw, c.raw) << c.eng << " with scale " << c.scaling.scale;
  }
}

// Clamping works differently in the two directions. A read past an end is shown as that end, so
// raw 1200, which would be 120, shows as 100. A write past an end is refused and not pulled in to
// the limit.
TEST(Scaling, ClampHoldsReadValuesWithinTheEngineeringRangeAndRefusesWritesOutsideIt) {
  const qvhost::LinearScaling clamped = Ranges(0, 1000, 0, 100, true);
  EXPECT_EQ(qvhost::ToEngineering(clamped, 1200), 100);
  EXPECT_EQ(qvhost::ToEngineering(clamped, -5), 0);
  EXPECT_EQ(qvhost::ToEngineering(clamped, 500), 50);
  EXPECT_EQ(qvhost::ToEngineering(Ranges(0, 1000, 0, 100), 1200), 120) << "without clamp";
  // The unclamped line would give 100 - 120 = -20, so the clamp must order the two ends before it
  // compares: here engHigh, 0, is the lower bound.
  EXPECT_EQ(qvhost::ToEngineering(Ranges(0, 1000, 100, 0, true), 1200), 0) << "a range given high to low";
  const qvhost::RawRange words{-32768, 32767, true};
  // 100.5 would map to raw 1005, well within a word, so it is the engineering range that refuses
  // it. The separate result code tells this case from a raw value outside the tag type's limits.
  EXPECT_EQ(qvhost::ToRaw(clamped, words, 100.5).fit, qvhost::RawFit::OutsideEngineering);
  EXPECT_EQ(qvhost::ToRaw(clamped, words, 100).raw, 1000);
  double low = 0, high = 0;
  // With clamp the writable range is the configured 0..100, narrower than what a word could hold
  // at this scale.
  qvhost::WritableEngineeringRange(clamped, words, low, high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 100);
  // A negative scale swaps the ends: raw 32767 gives the low limit, -3276.7, and raw -32768 the
  // high one, 3276.8. The result must still come back with low below high.
  qvhost::WritableEngineeringRange(Linear(-0.1, 0), words, low, high);
  EXPECT_EQ(qvhost::DecimalText(low, -1), "-3276.7");
  EXPECT_EQ(qvhost::DecimalText(high, -1), "3276.8");
}

// Makes a tag named t, the name the expected refusals contain. Types 17 and 33, the isd and rsd
// rows below, get the unit "system" and the rest unit "1". The bits count sets the raw limit of
// the digital types: 12 bits allow 0..4095, the default single bit 0..1. Decimals are left unset,
// so values show in their short form.
qvhost::TagConfig ScaledTag(int32_t utype, int8_t dataType, const qvhost::LinearScaling& scaling, int bits = 1) {
  qvhost::TagConfig tag;
  tag.name = "t";
  tag.unit = utype == 17 || utype == 33 ? "system" : "1";
  tag.utype = utype;
  tag.dataType = dataType;
  tag.bits = bits;
  tag.engineering.scaled = true;
  tag.engineering.scaling = scaling;
  return tag;
}

// At each type's raw limits a write fits, and those raw values read as the same engineering values;
// a raw step beyond them a write is refused, with both ranges.
TEST(Scaling, EachTagTypeTakesWritesUpToItsRawLimitsAndRefusesThemBeyond) {
  // Low and high refer to the raw side: fitsLow is the engineering text that maps to rawLow, so
  // with a negative scale it is the larger number. For whole-number types, beyond is a value that
  // rounds to a raw value out of range: 3276.75 / 0.1 = 32767.5 becomes 32768, and on the 12-bit
  // range 20.01 gives 4097.56, hence 4098.
  struct Case {
    const char* what;
    qvhost::TagConfig tag;
    const char* fitsLow;
    const char* rawLow;
    const char* fitsHigh;
    const char* rawHigh;
    const char* beyond;
    const char* refusal;
  };
  const Case cases[] = {
      {"integer", ScaledTag(4, 1, Linear(0.1, 0)), "-3276.8", "-32768", "3276.7", "32767", "3276.75",
       "tag t (integer, -3276.8..3276.7 from raw -32768..32767): '3276.75' maps to raw 32768, outside -32768..32767"},
      {"integerevent", ScaledTag(0, 1, Linear(-0.1, 0)), "3276.8", "-32768", "-3276.7", "32767", "-3276.75",
       "tag t (integerevent, -3276.7..3276.8 from raw -32768..32767): '-3276.75' maps to raw 32768, outside "
       "-32768..32767"},
      {"digital, 12 bits", ScaledTag(5, 0, Ranges(0, 4095, 4, 20), 12), "4", "0", "20", "4095", "20.01",
       "tag t (digital, 4..20 from raw 0..4095): '20.01' maps to raw 4098, outside 0..4095"},
      {"digital, 16 bits", ScaledTag(5, 0, Linear(0.01, 0), 16), "0", "0", "655.35", "65535", "655.355",
       "tag t (digital, 0..655.35 from raw 0..65535): '655.355' maps to raw 65536, outside 0..65535"},
      {"digitalevent, one bit", ScaledTag(1, 0, Linear(10, 0)), "0", "0", "10", "1", "-5",
       "tag t (digitalevent, 0..10 from raw 0..1): '-5' maps to raw -1, outside 0..1"},
      {"isd", ScaledTag(17, 1, Linear(0.5, -20)), "-20", "0", "107.5", "255", "107.75",
       "tag t (isd, -20..107.5 from raw 0..255): '107.75' maps to raw 256, outside 0..255"},
      // Reals: the raw limit is single precision's largest finite value, 3.40282346638529e+38.
      {"real", ScaledTag(6, 2, Linear(0.1, 0)), "-3.4e+37", "-3.4e+38", "3.4e+37", "3.4e+38", "3.5e+37",
       "tag t (real, -3.40282346638529e+37..3.40282346638529e+37 from raw a finite real within single precision): "
       "'3.5e+37' maps to raw 3.5e+38, outside a finite real within single precision"},
      {"realevent, negative scale", ScaledTag(2, 2, Linear(-2, 0)), "6e+38", "-3e+38", "-6e+38", "3e+38", "7e+38",
       "tag t (realevent, -6.80564693277058e+38..6.80564693277058e+38 from raw a finite real within single "
       "precision): '7e+38' maps to raw -3.5e+38, outside a finite real within single precision"},
      {"rsd", ScaledTag(33, 2, Ranges(0, 1, 0, 1000)), "-3.4e+41", "-3.4e+38", "3.4e+41", "3.4e+38", "3.5e+41",
       "tag t (rsd, -3.40282346638529e+41..3.40282346638529e+41 from raw a finite real within single precision): "
       "'3.5e+41' maps to raw 3.5e+38, outside a finite real within single precision"},
  };
  // RawWriteText and CheckWriteValue must agree on each limit, and ShownValue must turn the raw
  // text back into the very text that was written. A changed rounding rule or number format in one
  // of them shows up here as a mismatch with the others.
  for (const Case& c : cases) {
    std::string raw, error;
    ASSERT_TRUE(qvhost::RawWriteText(c.tag, c.fitsLow, raw, error)) << c.what << ": " << error;
    EXPECT_EQ(raw, c.rawLow) << c.what;
    EXPECT_TRUE(qvhost::CheckWriteValue(c.tag, c.fitsLow, error)) << c.what << ": " << error;
    ASSERT_TRUE(qvhost::RawWriteText(c.tag, c.fitsHigh, raw, error)) << c.what << ": " << error;
    EXPECT_EQ(raw, c.rawHigh) << c.what;
    EXPECT_TRUE(qvhost::CheckWriteValue(c.tag, c.fitsHigh, error)) << c.what << ": " << error;
    double eng = 0;
    EXPECT_EQ(qvhost::ShownValue(c.tag.engineering, c.rawLow, eng), c.fitsLow) << c.what << ", read";
    EXPECT_EQ(qvhost::ShownValue(c.tag.engineering, c.rawHigh, eng), c.fitsHigh) << c.what << ", read";
    EXPECT_FALSE(qvhost::CheckWriteValue(c.tag, c.beyond, error)) << c.what;
    EXPECT_EQ(error, c.refusal) << c.what;
  }
}

// A real's raw value keeps its fraction, 12.34 / 0.1 = 123.4, where an integer tag would round it
// to 123. The limit applies to the raw value and not to the number typed: 1e38 fits single
// precision itself, but it maps to 1e39 and is refused.
TEST(Scaling, RealTagsWriteTheUnroundedRawValueWithinSinglePrecision) {
  const qvhost::TagConfig real = ScaledTag(6, 2, Linear(0.1, 0));
  std::string raw, error;
  ASSERT_TRUE(qvhost::RawWriteText(real, "12.34", raw, error)) << error;
  EXPECT_EQ(raw, "123.4");
  ASSERT_TRUE(qvhost::RawWriteText(real, "-1e30", raw, error)) << error;
  EXPECT_EQ(raw, "-1e+31");
  EXPECT_FALSE(qvhost::CheckWriteValue(real, "1e38", error));
  EXPECT_THAT(error, HasSubstr("from raw a finite real within single precision): '1e38' maps to raw 1e+39"));
  EXPECT_FALSE(qvhost::CheckWriteValue(real, "12,5", error));
  EXPECT_THAT(error, HasSubstr("'12,5' is not a number"));
  // An unscaled tag's write is taken as the raw value it always was.
  qvhost::TagConfig plain = real;
  plain.engineering = {};
  ASSERT_TRUE(qvhost::RawWriteText(plain, "12.34", raw, error));
  EXPECT_EQ(raw, "12.34");
}

// A tag shown with decimals takes a write as it shows it, on the same rule.
TEST(Scaling, ATagWithDecimalsOnlyTakesWritesAsItShowsThem) {
  // Scaling is switched off and one decimal asked for, so engineering and raw values are the same
  // number. Writes still take the engineering path: "1003.0" is accepted for an integer tag, and
  // halves round away from zero, so 32767.5 becomes 32768 and is refused.
  qvhost::TagConfig tag = ScaledTag(4, 1, Linear(1, 0));
  tag.engineering.scaled = false;
  tag.engineering.decimals = 1;
  std::string raw, error;
  ASSERT_TRUE(qvhost::RawWriteText(tag, "1003.0", raw, error)) << error;
  EXPECT_EQ(raw, "1003");
  ASSERT_TRUE(qvhost::RawWriteText(tag, "-1003.5", raw, error)) << error;
  EXPECT_EQ(raw, "-1004");
  EXPECT_FALSE(qvhost::CheckWriteValue(tag, "32767.5", error));
  EXPECT_EQ(error,
            "tag t (integer, -32768..32767 from raw -32768..32767): '32767.5' maps to raw 32768, outside "
            "-32768..32767");
}

// What a tag says it takes (the web page's hint beside its write box) is what its writes are checked
// against: engineering values on a scaled tag.
TEST(Scaling, AScaledTagsWriteFormatIsItsEngineeringRange) {
  // The unit, when there is one, stands between the engineering range and the raw range in
  // brackets.
  qvhost::TagConfig level = ScaledTag(4, 1, Linear(0.1, 0));
  level.engineering.unit = "%";
  EXPECT_EQ(qvhost::WriteFormat(level), "a number -3276.8..3276.7 % (raw -32768..32767)");
  EXPECT_EQ(qvhost::WriteFormat(ScaledTag(5, 0, Ranges(0, 4095, 4, 20), 12)), "a number 4..20 (raw 0..4095)");
  EXPECT_EQ(qvhost::WriteFormat(ScaledTag(6, 2, Linear(0.1, 0))),
            "a number -3.40282346638529e+37..3.40282346638529e+37 (raw a finite real within single precision)");
  qvhost::TagConfig decimalsOnly = level;
  // Clearing the copied engineering settings first removes the 0.1 scale, so the range shown falls
  // back to the raw one, while the decimals keep the engineering wording.
  decimalsOnly.engineering = {};
  decimalsOnly.engineering.unit = "%";
  decimalsOnly.engineering.decimals = 1;
  EXPECT_EQ(qvhost::WriteFormat(decimalsOnly), "a number -32768..32767 % (raw -32768..32767)");
  qvhost::TagConfig plain = level;
  plain.engineering = {};
  // With no engineering settings the hint changes to the raw form, which offers hexadecimal too.
  // Engineering numbers refuse it, as the next test shows with 0x10.
  EXPECT_EQ(qvhost::WriteFormat(plain), "an integer -32768..32767 or 0x0000..0xFFFF");
}

// The whole text must be one finite decimal number. Digits may be missing on one side of the point
// but not on both, a sign and a complete exponent are allowed, and spaces, a second point or
// leftover characters are refused. 1e400 is well formed but overflows a double.
TEST(Scaling, EngineeringNumbersAreDecimalOnly) {
  double value = 0;
  for (const char* good : {"12.3", "-12", "+0.5", ".5", "5.", "1e3", "-1.5E-2"}) {
    EXPECT_TRUE(qvhost::ReadEngineeringNumber(good, value)) << good;
  }
  for (const char* bad : {"", "-", ".", "0x10", "inf", "nan", " 1", "1 ", "1e", "1e+", "12,5", "1.2.3", "1e400"}) {
    EXPECT_FALSE(qvhost::ReadEngineeringNumber(bad, value)) << bad;
  }
}

// ShownValue returns the text to display and sets eng to the number behind it, so a caller gets
// both from one call.
TEST(ShownValue, ScalesToTheDecimalsAndLeavesOtherTagsAsTheyAre) {
  qvhost::TagEngineering scaled;
  scaled.scaled = true;
  scaled.scaling = Linear(0.1, 0);
  double eng = 0;
  EXPECT_EQ(qvhost::ShownValue(scaled, "1003", eng), "100.3");
  // The number in eng keeps its binary noise, so it is compared through its decimal text.
  EXPECT_EQ(qvhost::DecimalText(eng, 1), "100.3");
  scaled.decimals = 2;
  EXPECT_EQ(qvhost::ShownValue(scaled, "-1003", eng), "-100.30");
  qvhost::TagEngineering unitOnly;
  unitOnly.unit = "m3/h";
  // A unit alone leaves the text as it came, and eng is the raw number itself.
  EXPECT_EQ(qvhost::ShownValue(unitOnly, "1.5", eng), "1.5");
  EXPECT_EQ(eng, 1.5);
  qvhost::TagEngineering decimalsOnly;
  decimalsOnly.decimals = 1;
  EXPECT_EQ(qvhost::ShownValue(decimalsOnly, "1003", eng), "1003.0");
  EXPECT_EQ(qvhost::ShownValue(scaled, "3;6;9", eng), "3;6;9") << "not a number: shown as it is";
  // eng must be set to NaN here: left alone, it would still hold the 1003 of the call before and
  // pass for this tag's value.
  EXPECT_TRUE(std::isnan(eng));
}

}  // namespace
