/*
 * Converts values between raw and engineering units, either by scale and offset or by mapping one
 * range onto another, and turns engineering values into text and back. Reading pins a clamped
 * value to its limits, while writing refuses one outside them. Nothing is kept between calls.
 * Rounding works from 15 significant decimal digits, so binary noise does not tip a result.
 */
#include "scaling.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvhost {
namespace {

// A double carries 15 significant decimal digits exactly; what lies beyond is the noise of binary.
constexpr int kSignificantDigits = 15;

// With raw 4 to 20 mapped to 0 to 100, raw 12 gives 0 + 8 / 16 * 100 = 50.
double Unclamped(const LinearScaling& scaling, double raw) {
  if (!scaling.ranges) return raw * scaling.scale + scaling.offset;
  return scaling.engLow +
         (raw - scaling.rawLow) / (scaling.rawHigh - scaling.rawLow) * (scaling.engHigh - scaling.engLow);
}

// The inverse of Unclamped. A zero scale or equal engineering limits divide by zero, and ToRaw
// reports the infinity or NaN as OutsideRaw.
double RawOf(const LinearScaling& scaling, double eng) {
  if (!scaling.ranges) return (eng - scaling.offset) / scaling.scale;
  return scaling.rawLow +
         (eng - scaling.engLow) / (scaling.engHigh - scaling.engLow) * (scaling.rawHigh - scaling.rawLow);
}

// The significant digits of |value| (kSignificantDigits of them) and how many stand before the point.
void Digits(double value, char (&digits)[kSignificantDigits + 1], int& beforePoint) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*e", kSignificantDigits - 1, std::fabs(value));
  // d.dddddddddddddde[+-]XX
  digits[0] = text[0];
  std::memcpy(digits + 1, text + 2, kSignificantDigits - 1);
  digits[kSignificantDigits] = '\0';
  // 123.45 prints with exponent +02, so 3 digits stand before the point; 0.05 has -02 and gives
  // -1.
  beforePoint = std::atoi(std::strchr(text, 'e') + 1) + 1;
}

// The value with the noise beyond its 15th significant digit dropped, then rounded half away from zero.
double RoundToWhole(double value) {
  // 2.4999999999999996 becomes 2.50000000000000 here and rounds to 3, not 2.
  char text[40];
  std::snprintf(text, sizeof text, "%.*e", kSignificantDigits - 1, value);
  return std::round(std::strtod(text, nullptr));
}

}  // namespace

double ToEngineering(const LinearScaling& scaling, double raw) {
  const double eng = Unclamped(scaling, raw);
  if (!scaling.ranges || !scaling.clamp || std::isnan(eng)) return eng;
  // The limits are sorted because engLow may be the higher one on a falling scale, and std::clamp
  // needs them in order.
  return std::clamp(eng, std::min(scaling.engLow, scaling.engHigh), std::max(scaling.engLow, scaling.engHigh));
}

RawResult ToRaw(const LinearScaling& scaling, const RawRange& range, double eng) {
  RawResult result;
  if (!std::isfinite(eng)) return result;
  if (scaling.ranges && scaling.clamp &&
      (eng < std::min(scaling.engLow, scaling.engHigh) || eng > std::max(scaling.engLow, scaling.engHigh))) {
    result.fit = RawFit::OutsideEngineering;
    return result;
  }
  const double exact = RawOf(scaling, eng);
  // Rounding comes before the range check, so 100.4 still fits a whole range ending at 100.
  result.raw = range.whole && std::isfinite(exact) ? RoundToWhole(exact) : exact;
  result.fit = std::isfinite(result.raw) && result.raw >= range.low && result.raw <= range.high ? RawFit::Fits
                                                                                                : RawFit::OutsideRaw;
  return result;
}

void WritableEngineeringRange(const LinearScaling& scaling, const RawRange& range, double& low, double& high) {
  const double a = Unclamped(scaling, range.low), b = Unclamped(scaling, range.high);
  low = std::min(a, b);
  high = std::max(a, b);
  if (scaling.ranges && scaling.clamp) {
    // Narrowed to what ToRaw accepts; if the two ranges do not overlap, low ends up above high.
    low = std::max(low, std::min(scaling.engLow, scaling.engHigh));
    high = std::min(high, std::max(scaling.engLow, scaling.engHigh));
  }
}

std::string DecimalText(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (decimals < 0) {
    char text[40];
    // Replacing any zero with 0.0 drops the sign of a negative zero.
    std::snprintf(text, sizeof text, "%.*g", kSignificantDigits, value == 0 ? 0.0 : value);
    return text;
  }
  char digits[kSignificantDigits + 1];
  int beforePoint = 0;
  Digits(value, digits, beforePoint);
  // The value times 10^decimals, rounded to a whole number, as digits.
  const int keep = beforePoint + decimals;
  std::string whole;
  if (keep >= 0) {
    whole.assign(digits, static_cast<size_t>(std::min(keep, kSignificantDigits)));
    // 2.675 with 2 decimals keeps 267, and the next digit 5 makes it 268, so the text is 2.68.
    if (keep < kSignificantDigits && digits[keep] >= '5') {
      int at = static_cast<int>(whole.size()) - 1;
      while (at >= 0 && whole[static_cast<size_t>(at)] == '9') whole[static_cast<size_t>(at--)] = '0';
      if (at < 0) {
        // The carry ran through every kept digit: 9.99 with 1 decimal goes from 99 to 00 to 100,
        // giving 10.0. With nothing kept, 0.05 becomes 0.1 the same way.
        whole.insert(whole.begin(), '1');
      } else {
        ++whole[static_cast<size_t>(at)];
      }
    }
    if (keep > kSignificantDigits) whole.append(static_cast<size_t>(keep - kSignificantDigits), '0');
  }
  const size_t fraction = static_cast<size_t>(decimals);
  // Pads so that at least one digit stands before the point.
  if (whole.size() < fraction + 1) whole.insert(0, fraction + 1 - whole.size(), '0');
  const size_t firstDigit = std::min(whole.find_first_not_of('0'), whole.size() - fraction - 1);
  const bool zero = whole.find_first_not_of('0') == std::string::npos;
  // No minus on a value that rounds to zero: -0.004 with 2 decimals is 0.00.
  std::string text = value < 0 && !zero ? "-" : "";
  text.append(whole, firstDigit, whole.size() - fraction - firstDigit);
  if (fraction > 0) text.append(".").append(whole, whole.size() - fraction, fraction);
  return text;
}

// The form is checked by hand since strtod also takes leading spaces, hex, inf and nan. "5." and
// ".5" pass, "." does not.
bool ReadEngineeringNumber(const std::string& text, double& value) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  size_t digits = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const size_t exponentStart = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == exponentStart) return false;
  }
  if (at != text.size()) return false;
  value = std::strtod(text.c_str(), nullptr);
  // An overflow such as 1e999 returns false, but value has already been overwritten.
  return std::isfinite(value);
}

}  // namespace qvhost
