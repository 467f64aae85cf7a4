/*
 * Turns the engineering keys of a tag section into a TagEngineering, and later turns raw value
 * texts into the text that is shown. LoadEngineeringKeys refuses keys the tag type has no use for,
 * copies the plain texts, then runs ReadScaling and ReadPublishing in that order, since a deadband
 * in % needs the ranges already read. These steps share one KeyReader, which looks keys up and
 * writes the message of a refusal; the first refusal ends the load. ShowValue applies the filled
 * record to a raw text and keeps no state between calls.
 */
#include "tag_engineering.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorvane/driver_codes.h"
#include "tags.h"

namespace qvhost {
namespace {

constexpr int32_t kUtSetPoint = QV_UT_SETP;  // write-only: nothing of it is ever published

// Keys that describe a quantity; the others (description, publish_interval) apply to any read tag.
const char* const kNumericKeys[] = {"scale",    "offset", "raw_low",  "raw_high", "eng_low",
                                    "eng_high", "clamp",  "eng_unit", "decimals", "deadband"};
// ReadScaling walks these in order, so the order decides which key a refusal names when several
// are given or missing.
const char* const kRangeKeys[] = {"raw_low", "raw_high", "eng_low", "eng_high"};

// Holds references to the caller's map, function and error string, so it must not outlive the
// LoadEngineeringKeys call that makes it.
class KeyReader {
 public:
  KeyReader(const std::map<std::string, IniValue>& keys, const std::function<std::string(const char*)>& where,
            std::string& error)
      : keys_(keys), where_(where), error_(error) {}

  // Text looks the key up with at(), which throws when it is absent, so ask Has first.
  bool Has(const char* key) const { return keys_.count(key) != 0; }
  const std::string& Text(const char* key) const { return keys_.at(key).text; }

  // Returns false every time, so a check can set the message and fail in one return statement.
  bool Refuse(const char* key, const std::string& why) {
    error_ = where_(key) + why;
    return false;
  }

  // A number, when the key is there.
  bool Number(const char* key, double& out) {
    // An absent key counts as success and leaves out as it was, which is how scale stays 1 and
    // offset 0 when only the other is given.
    if (!Has(key)) return true;
    if (ReadEngineeringNumber(Text(key), out)) return true;
    return Refuse(key, std::string(key) + " = '" + Text(key) + "' is not a number");
  }

 private:
  const std::map<std::string, IniValue>& keys_;
  const std::function<std::string(const char*)>& where_;
  std::string& error_;
};

// Accepts one of three forms: no scaling, scale and/or offset, or all four range keys. The two
// scaled forms exclude each other.
bool ReadScaling(KeyReader& reader, TagEngineering& out) {
  LinearScaling& scaling = out.scaling;
  const char* firstRange = nullptr;
  for (const char* key : kRangeKeys) {
    if (reader.Has(key) && firstRange == nullptr) firstRange = key;
  }
  const bool linear = reader.Has("scale") || reader.Has("offset");
  if (linear && firstRange != nullptr) {
    return reader.Refuse(firstRange, "give scale and offset, or raw_low, raw_high, eng_low and eng_high, not both");
  }
  if (!reader.Number("scale", scaling.scale) || !reader.Number("offset", scaling.offset)) return false;
  // With a slope of 0 no raw value could be worked back from an engineering value. Giving offset
  // alone passes, as scale is then still 1.
  if (linear && scaling.scale == 0) return reader.Refuse("scale", "scale = 0 maps every raw value onto one");
  if (firstRange != nullptr) {
    // One range key demands the other three. The blame goes to a key that is present, because the
    // missing one has no line in the file to point at.
    for (const char* key : kRangeKeys) {
      if (!reader.Has(key)) {
        return reader.Refuse(
            firstRange, std::string("raw_low, raw_high, eng_low and eng_high go together: ") + key + " is missing");
      }
    }
    if (!reader.Number("raw_low", scaling.rawLow) || !reader.Number("raw_high", scaling.rawHigh) ||
        !reader.Number("eng_low", scaling.engLow) || !reader.Number("eng_high", scaling.engHigh))
      return false;
    // Equal raw ends would make the slope a division by zero, and equal engineering ends a slope
    // of 0. Only equality is refused: raw_low above raw_high is a valid falling range.
    if (scaling.rawLow == scaling.rawHigh) return reader.Refuse("raw_high", "raw_high is raw_low: the range is empty");
    if (scaling.engLow == scaling.engHigh) return reader.Refuse("eng_high", "eng_high is eng_low: the range is empty");
    scaling.ranges = true;
  }
  // Set by the presence of the keys, not their effect: scale = 1 alone still makes the tag scaled,
  // so its text goes through DecimalText.
  out.scaled = linear || scaling.ranges;
  if (reader.Has("clamp")) {
    if (!ReadYesNo(reader.Text("clamp"), scaling.clamp)) {
      return reader.Refuse("clamp", "clamp = '" + reader.Text("clamp") + "' is not yes/no, true/false, on/off or 1/0");
    }
    // Only clamp = yes needs the ranges; clamp = no is accepted without them.
    if (scaling.clamp && !scaling.ranges) {
      return reader.Refuse("clamp",
                           "clamp holds values within eng_low..eng_high: give raw_low, raw_high, eng_low and "
                           "eng_high");
    }
  }
  return true;
}

// A whole number low..high, when the key is there.
bool WholeNumber(KeyReader& reader, const char* key, double low, double high, double& out) {
  if (!reader.Has(key)) return true;
  double value = 0;
  // The test is on the value, not the spelling: 1e3 passes as 1000 and 2.5 is refused. The bounds
  // also keep the callers' casts to int and uint32_t in range.
  if (!ReadEngineeringNumber(reader.Text(key), value) || value != std::floor(value) || value < low || value > high) {
    return reader.Refuse(key, std::string(key) + " = '" + reader.Text(key) + "' is not a whole number from " +
                                  DecimalText(low, 0) + " to " + DecimalText(high, 0));
  }
  out = value;
  return true;
}

// Needs out.scaling complete, so it runs after ReadScaling.
bool ReadPublishing(KeyReader& reader, TagEngineering& out) {
  // The -1 survives when the key is absent and means decimals not given; a written value can only
  // be 0 to kMaxDecimals.
  double decimals = -1, interval = 0;
  if (!WholeNumber(reader, "decimals", 0, kMaxDecimals, decimals)) return false;
  out.decimals = static_cast<int>(decimals);
  if (!WholeNumber(reader, "publish_interval", 0, kMaxPublishIntervalMs, interval)) return false;
  out.publishIntervalMs = static_cast<uint32_t>(interval);
  if (!reader.Has("deadband")) return true;
  // Works on a copy, so a refusal can still quote the text as written. "2.5 %" loses its sign,
  // then the blank before it, and is read as 2.5.
  std::string text = reader.Text("deadband");
  const bool percent = !text.empty() && text.back() == '%';
  if (percent) text.pop_back();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  double deadband = 0;
  // The limit of 100 holds for percentages only; a deadband in engineering units has no upper
  // bound here.
  if (!ReadEngineeringNumber(text, deadband) || deadband < 0 || (percent && deadband > 100)) {
    return reader.Refuse("deadband", "deadband = '" + reader.Text("deadband") +
                                         "' is not a number 0 or more, or a percentage 0% to 100% of the span");
  }
  if (percent) {
    const LinearScaling& scaling = out.scaling;
    if (!scaling.ranges) {
      return reader.Refuse("deadband",
                           "a deadband in % is of the span eng_low..eng_high: give raw_low, raw_high, eng_low and "
                           "eng_high, or the deadband in engineering units");
    }
    // Stored in engineering units from here on: 5% of 0..200 becomes 10. The absolute value gives
    // the same 10 for a range written 200..0.
    deadband = deadband / 100 * std::fabs(scaling.engHigh - scaling.engLow);
  }
  out.deadband = deadband;
  return true;
}

}  // namespace

const std::vector<std::string>& EngineeringKeyNames() {
  // Built once, on the first call; later calls return the same vector.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all(std::begin(kNumericKeys), std::end(kNumericKeys));
    all.insert(all.end(), {"description", "publish_interval"});
    return all;
  }();
  return names;
}

bool IsNumericTagType(int32_t utype) {
  switch (utype) {
    case 0:   // integerevent
    case 1:   // digitalevent
    case 2:   // realevent
    case 4:   // integer
    case 5:   // digital
    case 6:   // real
    case 17:  // isd
    case 33:  // rsd
      return true;
    default:
      return false;
  }
}

// On false, out may already hold the keys read before the refusal, so the caller should not use
// it.
bool LoadEngineeringKeys(const std::map<std::string, IniValue>& keys, int32_t utype,
                         const std::function<std::string(const char*)>& where, TagEngineering& out,
                         std::string& error) {
  KeyReader reader(keys, where, error);
  if (!IsNumericTagType(utype)) {
    const std::string type = UnitTypeText(utype);
    const char* const article = std::string("aeiou").find(type[0]) == std::string::npos ? "a " : "an ";
    // Only the quantity keys are refused, the first in kNumericKeys order; a description is still
    // taken on these types.
    for (const char* key : kNumericKeys) {
      if (reader.Has(key)) {
        return reader.Refuse(key, std::string(key) + " means nothing on " + article + type +
                                      " tag: it is for integer, digital and real tags, their event types, isd and rsd");
      }
    }
  }
  if (utype == kUtSetPoint && reader.Has("publish_interval")) {
    return reader.Refuse("publish_interval", "publish_interval means nothing on a setp tag: it is write-only");
  }
  if (reader.Has("eng_unit")) out.unit = reader.Text("eng_unit");
  if (reader.Has("description")) out.description = reader.Text("description");
  // The order matters: ReadPublishing runs only once ReadScaling has succeeded and filled the
  // ranges.
  return ReadScaling(reader, out) && ReadPublishing(reader, out);
}

// Raw "1003" with scale 0.1 and decimals = 1 gives eng 100.3 and the text "100.3". Raw text that
// is not a number passes through unchanged, with eng left nan.
void ShowValue(const TagEngineering& engineering, const std::string& raw, std::string& shown, double& eng) {
  eng = std::numeric_limits<double>::quiet_NaN();
  double value = 0;
  if (ReadEngineeringNumber(raw, value)) eng = engineering.scaled ? ToEngineering(engineering.scaling, value) : value;
  // A tag with only a unit keeps its raw text, though eng still receives the number.
  if (engineering.ShapesValue() && !std::isnan(eng)) {
    shown = DecimalText(eng, engineering.decimals);
  } else {
    shown = raw;
  }
}

std::string ShownValue(const TagEngineering& engineering, const std::string& raw, double& eng) {
  std::string shown;
  ShowValue(engineering, raw, shown, eng);
  return shown;
}

}  // namespace qvhost
