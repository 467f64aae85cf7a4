#include "write_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "quorvane/driver_codes.h"
#include "typed_text.h"
#include "unit_types.h"

namespace qvhost {
namespace {

// The shape a written value takes, by the tag's unit type and data type.
enum class WriteShape { ReadOnly, Integer, Real, DecimalGroups, IntegerList, RealList, Selection, Program };

struct WriteRule {
  WriteShape shape = WriteShape::ReadOnly;
  long low = 0, high = 0;  // integers, and the elements of lists and groups
  uint32_t count = 0;      // elements of lists and groups
  std::string why;         // why a read-only tag cannot be written
};

constexpr int32_t kUtSetPoint = QV_UT_SETP, kUtProgram = QV_UT_PROGRAM;

constexpr int kMaxProgramData = 34;  // data bytes a program packet can carry

WriteRule RuleFor(const TagConfig& tag) {
  WriteRule rule;
  switch (tag.utype) {
    case 128:
    case 129:
    case 768:
      rule.why = "read-only";
      return rule;
    case 8:
      return {WriteShape::DecimalGroups, 0, 255, tag.count, ""};
    case 48:
      return {WriteShape::IntegerList, 0, 255, tag.count, ""};
    case 49:
      return {WriteShape::RealList, 0, 0, tag.count, ""};
    case 16:
    case 32:
      return {WriteShape::Selection, 0, 255, 4, ""};
    case kUtProgram:
      return {WriteShape::Program, 0, 255, 0, ""};
    case 17:
      return {WriteShape::Integer, 0, 255, 0, ""};  // one parameter byte
    case kUtSetPoint:
      return {WriteShape::Integer, 0, 254, 0, ""};  // 0: the unit of the last parameter write
    default:
      break;
  }
  switch (tag.dataType) {
    case 0:
      return {WriteShape::Integer, 0, (1L << tag.bits) - 1, 0, ""};
    case 1:
      // As the value is shown: modes unsigned, data words signed.
      if (tag.utype == QV_UT_MODE) return {WriteShape::Integer, 0, 65535, 0, ""};
      return {WriteShape::Integer, -32768, 32767, 0, ""};
    case 2:
      return {WriteShape::Real, 0, 0, 0, ""};
    default:
      rule.why = "data type " + std::to_string(tag.dataType) + " cannot be written to a unit word";
      return rule;
  }
}

std::string Range(long low, long high) { return std::to_string(low) + ".." + std::to_string(high); }

std::string Plural(uint32_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The rule in words, after the type name.
std::string RuleText(const TagConfig& tag, const WriteRule& rule) {
  switch (rule.shape) {
    case WriteShape::ReadOnly:
      return rule.why;
    case WriteShape::Integer:
      if (tag.dataType == 0 && rule.high == 1) return "0 or 1";
      if (rule.low < 0) return "an integer " + Range(rule.low, rule.high) + " or 0x0000..0xFFFF";
      return "an integer " + Range(rule.low, rule.high);
    case WriteShape::Real:
      return "a finite real within single precision";
    case WriteShape::DecimalGroups:
      return "1 to " + std::to_string(rule.count) + " groups of three digits 000..255";
    case WriteShape::IntegerList:
      return Plural(rule.count, "integer", "integers") + " " + Range(rule.low, rule.high) + " separated by ';'";
    case WriteShape::RealList:
      return Plural(rule.count, "real", "reals") + " separated by ';'";
    case WriteShape::Selection:
      return "unit.set1.set2.index, unit 1..254, the others 0..255";
    case WriteShape::Program:
      return "three-digit groups: unit, count n 0..34, code, n bytes 000..255";
  }
  return "";
}

// A value as typed, in quotes, with control bytes shown as \xNN so that a message stays one line.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      quoted += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    quoted += escaped;
  }
  return quoted + "'";
}

// Checks one element of a list; empty when good, else what is wrong with it.
std::string CheckElement(const std::string& item, bool real, long low, long high, bool decimalComma = false) {
  if (real) {
    double value = 0;
    std::string typed = item;
    // In lists the driver takes a decimal comma too.
    if (decimalComma) std::replace(typed.begin(), typed.end(), ',', '.');
    if (!ParseReal(typed, value)) return Quoted(item) + " is not a number";
    if (LostInSingle(value)) return Quoted(item) + " is too small for single precision (it would be written as 0)";
    if (!FitsSingle(value)) return Quoted(item) + " is out of range";
    return "";
  }
  long value = 0;
  double asReal = 0;
  if (!ParseInteger(item, value))
    return Quoted(item) + (ParseReal(item, asReal) ? " is not an integer" : " is not a number");
  if (value < low || value > high) return Quoted(item) + " is out of range";
  return "";
}

// A signed word may also be given as its 16 bits in hexadecimal, as Modbus tools take it: 0xFFFF is -1.
bool IsHexWord(const std::string& text, long& value) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && ParseInteger(text, value) &&
         value >= 0 && value <= 0xFFFF;
}

// Checks the elements of a list or run of groups; empty when good.
// With upTo, from 1 to `needed` items will do.
std::string CheckElements(const std::vector<std::string>& items, uint32_t needed, const char* noun, bool real, long low,
                          long high, bool upTo = false) {
  if (upTo && (items.empty() || items.size() > needed)) {
    return std::to_string(items.size()) + " " + noun + " given, 1 to " + std::to_string(needed) + " wanted";
  }
  if (!upTo && items.size() != needed) {
    return std::to_string(items.size()) + " " + noun + " given, " + std::to_string(needed) + " needed";
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string wrong = CheckElement(items[i], real, low, high, true);
    if (!wrong.empty()) return "element " + std::to_string(i + 1) + " " + wrong;
  }
  return "";
}

std::vector<std::string> Groups(const std::string& text) {
  std::vector<std::string> groups;
  for (size_t at = 0; at < text.size(); at += 3) groups.push_back(text.substr(at, 3));
  return groups;
}

bool IsGroupText(const std::string& text) {
  return text.size() % 3 == 0 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// What is wrong with the value for the rule; empty when nothing is.
std::string Problem(const WriteRule& rule, const std::string& text) {
  switch (rule.shape) {
    case WriteShape::ReadOnly:
      return "cannot be written";
    case WriteShape::Integer: {
      long word = 0;
      if (rule.low < 0 && IsHexWord(text, word)) return "";
      return CheckElement(text, false, rule.low, rule.high);
    }
    case WriteShape::Real:
      return CheckElement(text, true, 0, 0);
    case WriteShape::IntegerList:
    case WriteShape::RealList: {
      std::vector<std::string> items = SplitOn(text, ';');
      if (items.size() > 1 && items.back().empty()) items.pop_back();  // a list as it is read back
      return CheckElements(items, rule.count, "elements", rule.shape == WriteShape::RealList, rule.low, rule.high);
    }
    case WriteShape::DecimalGroups:
      if (!IsGroupText(text)) return Quoted(text) + " is not a run of three-digit groups";
      // The unit's block is written from its first parameter for as many groups as are given.
      return CheckElements(Groups(text), rule.count, "groups", false, rule.low, rule.high, true);
    case WriteShape::Selection: {
      const std::vector<std::string> items = SplitOn(text, '.');
      std::string wrong = CheckElements(items, 4, "numbers", false, 0, 255);
      if (wrong.empty())
        wrong = CheckElement(items[0], false, 1, 254).empty() ? "" : "unit " + Quoted(items[0]) + " is out of range";
      return wrong;
    }
    case WriteShape::Program: {
      if (!IsGroupText(text) || text.size() < 9)
        return Quoted(text) + " is not a run of at least three three-digit groups";
      const std::vector<std::string> groups = Groups(text);
      for (size_t i = 0; i < groups.size(); ++i) {
        const std::string wrong = CheckElement(groups[i], false, 0, 255);
        if (!wrong.empty()) return "group " + std::to_string(i + 1) + " " + wrong;
      }
      const long count = std::stol(groups[1]);
      if (count > kMaxProgramData) return "count " + Quoted(groups[1]) + " is out of range";
      if (groups.size() != static_cast<size_t>(count) + 3) {
        return std::to_string(groups.size() - 3) + " data bytes given, " + std::to_string(count) + " counted";
      }
      return "";
    }
  }
  return "";
}

// A tag whose writes are engineering values: one with scaling or decimals that takes a number.
bool TakesEngineering(const TagConfig& tag, const WriteRule& rule) {
  return tag.engineering.ShapesValue() && (rule.shape == WriteShape::Integer || rule.shape == WriteShape::Real);
}

// The raw values a number written to the tag can be, and the engineering values they are written from.
struct EngineeringRanges {
  RawRange raw;
  std::string rawText;  // "-32768..32767"
  double engLow = 0, engHigh = 0;
  std::string engText;  // "-3276.8..3276.7 %"
};

EngineeringRanges RangesOf(const TagConfig& tag, const WriteRule& rule) {
  constexpr double kSingle = std::numeric_limits<float>::max();
  EngineeringRanges ranges;
  const bool whole = rule.shape == WriteShape::Integer;
  ranges.raw = whole ? RawRange{static_cast<double>(rule.low), static_cast<double>(rule.high), true}
                     : RawRange{-kSingle, kSingle, false};
  ranges.rawText = whole ? Range(rule.low, rule.high) : "a finite real within single precision";
  WritableEngineeringRange(tag.engineering.scaling, ranges.raw, ranges.engLow, ranges.engHigh);
  ranges.engText = DecimalText(ranges.engLow, -1) + ".." + DecimalText(ranges.engHigh, -1) +
                   (tag.engineering.unit.empty() ? "" : " " + tag.engineering.unit);
  return ranges;
}

}  // namespace

bool IsWriteOnly(const TagConfig& tag) { return tag.utype == kUtSetPoint; }

bool CheckWritable(const TagConfig& tag, std::string& reason) {
  if (tag.writable) return true;
  reason = tag.protectedBy.empty() ? "tag " + tag.name + " is not writable (writable = no)"
                                   : "tag " + tag.name + " writes a word of tag " + tag.protectedBy +
                                         ", which is not writable (writable = no)";
  return false;
}

std::string WriteFormat(const TagConfig& tag) {
  const WriteRule rule = RuleFor(tag);
  if (rule.shape == WriteShape::ReadOnly) return "";
  if (!TakesEngineering(tag, rule)) return RuleText(tag, rule);
  const EngineeringRanges ranges = RangesOf(tag, rule);
  return "a number " + ranges.engText + " (raw " + ranges.rawText + ")";
}

std::string WrittenText(const TagConfig& tag, const std::string& text) {
  const WriteRule rule = RuleFor(tag);
  long value = 0;
  double real = 0;
  switch (rule.shape) {
    case WriteShape::Integer:
      if (rule.low < 0 && IsHexWord(text, value)) return std::to_string(static_cast<int16_t>(value));
      return ParseInteger(text, value) ? std::to_string(value) : text;
    case WriteShape::Real:
      return ParseReal(text, real) ? ShortestRealText(static_cast<float>(real)) : text;
    case WriteShape::IntegerList:
    case WriteShape::RealList: {
      std::vector<std::string> items = SplitOn(text, ';');
      if (items.size() > 1 && items.back().empty()) items.pop_back();
      std::string shown;
      for (std::string& item : items) {
        if (rule.shape == WriteShape::IntegerList && ParseInteger(item, value)) item = std::to_string(value);
        std::replace(item.begin(), item.end(), ',', '.');
        if (rule.shape == WriteShape::RealList && ParseReal(item, real))
          item = ShortestRealText(static_cast<float>(real));
        shown += (shown.empty() ? "" : ";") + item;
      }
      return shown;
    }
    default:
      return text;
  }
}

bool CheckRawWriteValue(const TagConfig& tag, const std::string& text, std::string& error) {
  const WriteRule rule = RuleFor(tag);
  const std::string what = "tag " + tag.name + " (" + UnitTypeText(tag.utype) + ", " + RuleText(tag, rule) + ")";
  const bool needsSystem =
      tag.utype == QV_UT_ISD || tag.utype == QV_UT_RSD || tag.utype == kUtSetPoint || tag.utype == kUtProgram;
  if (needsSystem && tag.unit != "system") {
    error = what + ": is written on unit system, not unit " + tag.unit;
    return false;
  }
  const bool list = rule.shape == WriteShape::IntegerList || rule.shape == WriteShape::RealList ||
                    rule.shape == WriteShape::DecimalGroups;
  if (list && rule.count == 0) {
    error = what + ": its count is 0, so there is nothing to write";
    return false;
  }
  if (rule.shape == WriteShape::RealList && rule.count > 5) {
    error = what + ": at most 5 reals are written at once";
    return false;
  }
  const std::string problem = Problem(rule, text);
  if (problem.empty()) return true;
  error = what + ": " + problem;
  return false;
}

bool RawWriteText(const TagConfig& tag, const std::string& text, std::string& raw, std::string& error) {
  const WriteRule rule = RuleFor(tag);
  if (!TakesEngineering(tag, rule)) {
    raw = text;  // the raw check says what is wrong with a tag that takes no numbers
    return true;
  }
  const EngineeringRanges ranges = RangesOf(tag, rule);
  const double engLow = ranges.engLow, engHigh = ranges.engHigh;
  const std::string& rawRange = ranges.rawText;
  const std::string what =
      "tag " + tag.name + " (" + UnitTypeText(tag.utype) + ", " + ranges.engText + " from raw " + rawRange + ")";
  double eng = 0;
  if (!ReadEngineeringNumber(text, eng)) {
    error = what + ": " + Quoted(text) + " is not a number";
    return false;
  }
  const RawResult result = ToRaw(tag.engineering.scaling, ranges.raw, eng);
  const std::string rawText = DecimalText(result.raw, ranges.raw.whole ? 0 : -1);
  switch (result.fit) {
    case RawFit::Fits:
      raw = rawText;
      return true;
    case RawFit::NotFinite:
      error = what + ": " + Quoted(text) + " is not a finite number";
      return false;
    case RawFit::OutsideEngineering:
      error = what + ": " + Quoted(text) + " is outside the clamped range " + DecimalText(engLow, -1) + ".." +
              DecimalText(engHigh, -1);
      return false;
    case RawFit::OutsideRaw:
      error = what + ": " + Quoted(text) + " maps to raw " + rawText + ", outside " + rawRange;
      return false;
  }
  return false;
}

bool CheckWriteValue(const TagConfig& tag, const std::string& text, std::string& error) {
  std::string raw;
  return RawWriteText(tag, text, raw, error) && CheckRawWriteValue(tag, raw, error);
}

}  // namespace qvhost
