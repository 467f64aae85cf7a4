// Engineering values of numeric tags: the linear scaling between a unit's raw value and the value an
// operator reads, its inverse for writes, and the decimal text of a value. Pure functions of what
// they are given: no host, no clock.
#pragma once
#include <string>

namespace qvhost {

// eng = raw * scale + offset, or, given as ranges, raw_low..raw_high onto eng_low..eng_high (either
// way round: a range given high to low turns the slope negative).
struct LinearScaling {
  bool ranges = false;
  double scale = 1, offset = 0;
  double rawLow = 0, rawHigh = 0, engLow = 0, engHigh = 0;
  bool clamp = false;  // with ranges: read values are held within eng_low..eng_high, writes refused outside it
  bool operator==(const LinearScaling&) const = default;
};

// The raw values a tag takes: whole numbers low..high, or reals within them.
struct RawRange {
  double low = 0, high = 0;
  bool whole = true;
};

// The engineering value of a raw value (held within the engineering range with clamp).
double ToEngineering(const LinearScaling& scaling, double raw);

// The inverse: what an engineering value is written as. Whole raw values are the nearest one, a half
// step away from zero, taken after the value's 15th significant digit (so 12.35 with scale 0.1 is 124,
// not 123 for the binary 123.49999999999999).
enum class RawFit { Fits, NotFinite, OutsideEngineering, OutsideRaw };
struct RawResult {
  RawFit fit = RawFit::NotFinite;
  double raw = 0;  // rounded when the range is whole
};
RawResult ToRaw(const LinearScaling& scaling, const RawRange& range, double eng);

// The engineering values a raw range can be written from, lowest first (within eng_low..eng_high with
// clamp).
void WritableEngineeringRange(const LinearScaling& scaling, const RawRange& range, double& low, double& high);

// A value's decimal text. With decimals >= 0, exactly that many decimals, rounded half away from zero
// on the value's first 15 significant digits, so the binary noise of a double (100.30000000000001)
// never shows and 2.675 is 2.68; with decimals < 0, up to 15 significant digits, trailing zeros
// dropped ("100.3", "1e-05"). Not finite: "nan", "inf", "-inf".
std::string DecimalText(double value, int decimals);

// A number as an engineer types it: decimal, with an optional sign, point and exponent; no hex, no
// inf or nan, no spaces.
bool ReadEngineeringNumber(const std::string& text, double& value);

}  // namespace qvhost
