/*
 * Loads the gateway's ini configuration into a Config, checks and converts the values written to
 * tags, and runs those tags on the host's loop. LoadConfig takes the sections in file order and
 * ties tags to their channels last, when both are known. A write passes through RawWriteText,
 * CheckRawWriteValue and EncodeValue before Submit gives it to the host; a read goes from Scan
 * through the pacer to a completion that fills the tag's TagValue. Start has to come before Scan,
 * because it binds the units and makes the tables by tag place that reads depend on. A unit's
 * state and its count of starts tie these together: they gate reads, hold writes back, and decide
 * whether a value is still vouched for.
 */
#include "tags.h"

#include "driver_errors.h"
#include "quorvane/driver_codes.h"
#include "tag_placement.h"
#include "utf8_text.h"
#include "word_protection.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace qvhost {
namespace {

struct UnitTypeName {
  const char* name;
  int32_t utype;
};
// UnitTypeText, UnitTypeByName and every message about a tag's type rely on this table, so a type
// missing here can neither be configured by name nor by number. Names and numbers are each unique,
// which makes the first match the right one.
constexpr UnitTypeName kUnitTypes[] = {
    {"integerevent", 0}, {"digitalevent", 1}, {"realevent", 2}, {"integer", 4},  {"digital", 5},
    {"real", 6},         {"ipar", 8},         {"isa", 16},      {"isd", 17},     {"rsa", 32},
    {"rsd", 33},         {"iparlist", 48},    {"rparlist", 49}, {"mode", 64},    {"sysmsg", 128},
    {"sysmsgd", 129},    {"setp", 256},       {"program", 512}, {"online", 768},
};
constexpr int32_t kUtMode = QV_UT_MODE, kUtSysMsg = QV_UT_SYSMSG, kUtSysMsgFlag = QV_UT_SYSMSGD;
constexpr long kLastWord = 249;    // the highest word index a tag can name
constexpr long kSysMsgCodes = 32;  // message codes a unit's flags are kept for

// Base 0 takes C notation, so "0x10" is 16 and "010" is 8, unlike ParseInteger below, which reads
// "010" as ten. The output is written even when trailing text makes the result false.
bool ParseNumber(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return end && *end == '\0';
}

// Blanks around an item are cut and empty items dropped: "system, 1,,2" gives system, 1 and 2.
// SplitOn below keeps empty items, which matters where their number is checked.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
  }
  return items;
}

// Keys unitIndexes_ by the channel's number, as in "0/5". units_ and unitInit_ are keyed by the
// channel's name instead, so a key of one kind finds nothing in a map of the other.
std::string UnitKey(int channel, const std::string& unit) { return std::to_string(channel) + "/" + unit; }

}  // namespace

// Takes a name in any letter case, or the number of a listed type: "isa", "16" and "0x10" all give
// 16. A number outside the table gives -1 like an unknown name, and LoadTag refuses the tag.
int32_t UnitTypeByName(const std::string& text) {
  for (const UnitTypeName& entry : kUnitTypes) {
    if (strcasecmp(entry.name, text.c_str()) == 0) return entry.utype;
  }
  long number = 0;
  if (ParseNumber(text, number)) {
    for (const UnitTypeName& entry : kUnitTypes) {
      if (entry.utype == number) return entry.utype;
    }
  }
  return -1;
}

// The numbers returned are the data types FormatValue and EncodeValue switch on: 0 is bits of a
// word, 1 a 16-bit word, 2 a single-precision real and 7 text. LoadTag sets this default once the
// type is known and before it looks at the datatype key, which may replace it.
int8_t DefaultDataType(int32_t utype) {
  switch (utype) {
    case 1:
    case 5:
      return 0;
    case 2:
    case 6:
    case 33:
      return 2;
    case 8:
    case 16:
    case 32:
    case 48:
    case 49:
    case 512:
      return 7;
    default:
      return 1;
  }
}

// An unlisted type is shown as its number, so that a message still says which type is meant.
std::string UnitTypeText(int32_t utype) {
  for (const UnitTypeName& entry : kUnitTypes) {
    if (entry.utype == utype) return entry.name;
  }
  return std::to_string(utype);
}

namespace {

// A whole number as a user types it: decimal with an optional sign, or hexadecimal after 0x. A leading
// zero is a decimal digit, not an octal prefix.
bool ParseInteger(const std::string& text, long& value) {
  // The index of the first character after an optional sign; the hexadecimal test starts from
  // there, so "-0x1F" is accepted as well as "0x1F".
  size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  const bool hex =
      text.size() > digits + 2 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X');
  // For "-0x1F" the sign puts digits at 1 and first at 3, the magnitude is 31 and the result -31.
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails on the x.
  const size_t first = hex ? digits + 2 : digits;
  if (first >= text.size()) return false;
  // Each character is checked here because strtol would skip blanks, take a second sign and stop
  // quietly at trailing text. That way "- 5", "+-5" and "12 " are refused.
  for (size_t i = first; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like an overflow.
  errno = 0;
  const long magnitude = std::strtol(text.c_str() + first, nullptr, hex ? 16 : 10);
  if (errno == ERANGE) return false;
  value = text[0] == '-' ? -magnitude : magnitude;
  return true;
}

// A real as a user types it; false for text that is not a number.
bool ParseReal(const std::string& text, double& value) {
  // strtod skips leading blanks, so they have to be refused before it runs; trailing ones are
  // caught by the comparison with the end of the text. "nan" and "inf" do parse here, and it is
  // FitsSingle that keeps them out of a write.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text: a NUL inside it ends the C string, not the value.
  return end != text.c_str() && end == text.c_str() + text.size();
}

// A real that single precision turns into zero although it is not zero.
bool LostInSingle(double value) { return value != 0 && static_cast<float>(value) == 0; }

// The shortest text that reads back as the same single-precision value.
std::string ShortestRealText(float value) {
  // to_chars without a precision gives the shortest form that reads back the same, whatever the
  // locale: 1.5000 is shown as 1.5. The longest such text for a float is well under 32 characters,
  // so the result's error code is not looked at.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Refuses nan, infinities, magnitudes beyond the largest float and values such as 1e-50 that would
// become 0. Ordinary rounding, as of 0.1, is accepted.
bool FitsSingle(double value) {
  return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max() && !LostInSingle(value);
}

// Keeps empty items, so "1;;2" gives three and an empty text gives one empty item. Callers that
// count elements need this: a forgotten value must show up as an element that is not a number.
std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t found = text.find(separator, start);
    items.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
    if (found == std::string::npos) break;
    start = found + 1;
  }
  return items;
}

// The shape a written value takes, by the tag's unit type and data type.
enum class WriteShape { ReadOnly, Integer, Real, DecimalGroups, IntegerList, RealList, Selection, Program };

// What RuleFor decides about a tag, used both to check a value and to word the message about it.
// low and high mean nothing for reals, and count stays 0 for a program, whose length is given
// inside the value itself.
struct WriteRule {
  WriteShape shape = WriteShape::ReadOnly;
  long low = 0, high = 0;  // integers, and the elements of lists and groups
  uint32_t count = 0;      // elements of lists and groups
  std::string why;         // why a read-only tag cannot be written
};

constexpr int32_t kUtSetPoint = QV_UT_SETP, kUtProgram = QV_UT_PROGRAM;

// A set point is written only: a read of it is refused (15) every time.
bool IsWriteOnly(const TagConfig& tag) { return tag.utype == kUtSetPoint; }
constexpr int kMaxProgramData = 34;  // data bytes a program packet can carry

// The unit type is looked at first, because several types have a shape of their own whatever the
// datatype key says: an ipar tag takes digit groups even if its data type was changed. The types
// left over, such as integer, digital, real and mode, are decided by the data type in the second
// switch.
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
      // The largest value the tag's bits can hold: 1 bit gives 0..1, 3 bits give 0..7 and 16 bits
      // give 0..65535.
      return {WriteShape::Integer, 0, (1L << tag.bits) - 1, 0, ""};
    case 1:
      // As the value is shown: modes unsigned, data words signed.
      if (tag.utype == QV_UT_MODE) return {WriteShape::Integer, 0, 65535, 0, ""};
      // The negative low bound also works as a mark: Problem, RuleText and WrittenText take it to
      // mean a signed word, which may be given as 0x0000..0xFFFF too.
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
  // The wording has to follow what Problem accepts for the same shape, since the user sees it both
  // as the tag's write format and in the message of a refused write.
  switch (rule.shape) {
    case WriteShape::ReadOnly:
      return rule.why;
    case WriteShape::Integer:
      // One bit reads better as a choice of two; a digital tag of several bits falls through to
      // the range, such as 0..7.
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
    // A backslash, an x, two hexadecimal digits and the terminator fill these five bytes exactly.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    quoted += escaped;
  }
  return quoted + "'";
}

// Checks one element of a list; empty when good, else what is wrong with it.
std::string CheckElement(const std::string& item, bool real, long low, long high, bool decimalComma = false) {
  // The order of the tests chooses the message. FitsSingle fails for a value like 1e-50 as well,
  // so the test for a value lost in single precision has to come first, or the user would read
  // "out of range" for a tiny number.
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
  // Used to word the message and for nothing else: "1.5" is called not an integer, while "abc" is
  // called not a number.
  double asReal = 0;
  if (!ParseInteger(item, value))
    return Quoted(item) + (ParseReal(item, asReal) ? " is not an integer" : " is not a number");
  if (value < low || value > high) return Quoted(item) + " is out of range";
  return "";
}

// A signed word may also be given as its 16 bits in hexadecimal, as Modbus tools take it: 0xFFFF is -1.
bool IsHexWord(const std::string& text, long& value) {
  // The text has to start with 0x, so a signed form like "-0x1" goes through the normal range
  // check instead. On a signed word "0xFFFF" is therefore taken as -1, while "65535" is refused as
  // above 32767.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && ParseInteger(text, value) &&
         value >= 0 && value <= 0xFFFF;
}

// Checks the elements of a list or run of groups; empty when good.
// With upTo, from 1 to `needed` items will do.
std::string CheckElements(const std::vector<std::string>& items, uint32_t needed, const char* noun, bool real, long low,
                          long high, bool upTo = false) {
  // Two ways to count: with upTo and 4 needed, one to four items pass; without it exactly four do.
  // An empty run fails here with "0 groups given", which is where an empty ipar value is caught.
  if (upTo && (items.empty() || items.size() > needed)) {
    return std::to_string(items.size()) + " " + noun + " given, 1 to " + std::to_string(needed) + " wanted";
  }
  if (!upTo && items.size() != needed) {
    return std::to_string(items.size()) + " " + noun + " given, " + std::to_string(needed) + " needed";
  }
  // Stops at the first bad element and numbers it from 1, as a user counts. The last argument lets
  // a real be typed with a decimal comma; integers are unaffected by it.
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string wrong = CheckElement(items[i], real, low, high, true);
    if (!wrong.empty()) return "element " + std::to_string(i + 1) + " " + wrong;
  }
  return "";
}

// Cuts "005010" into "005" and "010". A length that is no multiple of three would leave a short
// last group, so callers ask IsGroupText first.
std::vector<std::string> Groups(const std::string& text) {
  std::vector<std::string> groups;
  for (size_t at = 0; at < text.size(); at += 3) groups.push_back(text.substr(at, 3));
  return groups;
}

// An empty text passes, because zero is a multiple of three. Callers deal with that themselves:
// CheckElements reports 0 groups, and a program value must have at least nine digits.
bool IsGroupText(const std::string& text) {
  return text.size() % 3 == 0 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// What is wrong with the value for the rule; empty when nothing is.
std::string Problem(const WriteRule& rule, const std::string& text) {
  // Each shape has its own syntax, and the elements go through CheckElement so that their messages
  // agree. An empty result means the value can be sent, so a new shape needs a case here: the
  // fall-through at the end accepts everything.
  switch (rule.shape) {
    case WriteShape::ReadOnly:
      return "cannot be written";
    case WriteShape::Integer: {
      long word = 0;
      // Tried before the range check, which would refuse 0x8000..0xFFFF because they are above
      // 32767 as plain numbers.
      if (rule.low < 0 && IsHexWord(text, word)) return "";
      return CheckElement(text, false, rule.low, rule.high);
    }
    case WriteShape::Real:
      return CheckElement(text, true, 0, 0);
    case WriteShape::IntegerList:
    case WriteShape::RealList: {
      // The driver ends a list with ';', so "3;6;" splits into three items of which the last is
      // empty. Dropping that one lets a value that was read be written back unchanged; "3;;" still
      // fails for its empty second element.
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
      // Nine digits are the unit, the count and the code, the least a program value has when its
      // count is 000.
      if (!IsGroupText(text) || text.size() < 9)
        return Quoted(text) + " is not a run of at least three three-digit groups";
      const std::vector<std::string> groups = Groups(text);
      for (size_t i = 0; i < groups.size(); ++i) {
        const std::string wrong = CheckElement(groups[i], false, 0, 255);
        if (!wrong.empty()) return "group " + std::to_string(i + 1) + " " + wrong;
      }
      // Cannot throw: IsGroupText has made sure of the digits, and the loop above has kept the
      // group within 0..255.
      const long count = std::stol(groups[1]);
      if (count > kMaxProgramData) return "count " + Quoted(groups[1]) + " is out of range";
      // The three leading groups are not counted as data. "001002005010020" has five groups and a
      // count of 2, and 2 + 3 is 5, so it passes; with one group less it would be refused as 1
      // data byte given, 2 counted.
      if (groups.size() != static_cast<size_t>(count) + 3) {
        return std::to_string(groups.size() - 3) + " data bytes given, " + std::to_string(count) + " counted";
      }
      return "";
    }
  }
  return "";
}

}  // namespace

// Empty for a tag that cannot be written, so the result also tells a caller whether a write is
// possible by the tag's type. The writable key is not looked at here.
std::string WriteFormat(const TagConfig& tag) {
  const WriteRule rule = RuleFor(tag);
  return rule.shape == WriteShape::ReadOnly ? "" : RuleText(tag, rule);
}

// Brings a raw value to the form FormatValue gives when the unit holds it, so that differently
// typed texts of one value agree: "0xFFFF" on a signed word becomes "-1", "007" becomes "7" and
// "1.50" becomes "1.5". An integer or real that does not parse is returned as typed.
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
      // The separator at the end is dropped as in Problem and FormatList, so "3;6;" and "3;6" come
      // out alike.
      if (items.size() > 1 && items.back().empty()) items.pop_back();
      std::string shown;
      for (std::string& item : items) {
        if (rule.shape == WriteShape::IntegerList && ParseInteger(item, value)) item = std::to_string(value);
        // The comma has to become a point before ParseReal sees the item, or "1,50" would stay as
        // typed instead of turning into "1.5".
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

// The check of a raw value, as the unit takes it.
static bool CheckRawWriteValue(const TagConfig& tag, const std::string& text, std::string& error) {
  const WriteRule rule = RuleFor(tag);
  const std::string what = "tag " + tag.name + " (" + UnitTypeText(tag.utype) + ", " + RuleText(tag, rule) + ")";
  // These types are addressed through the unit named system, whatever unit the data concerns. The
  // exact comparison is enough, because LoadTag stores the name in the lower-case form UnitText
  // gives it.
  const bool needsSystem =
      tag.utype == QV_UT_ISD || tag.utype == QV_UT_RSD || tag.utype == kUtSetPoint || tag.utype == kUtProgram;
  if (needsSystem && tag.unit != "system") {
    error = what + ": is written on unit system, not unit " + tag.unit;
    return false;
  }
  // Selections are left out because RuleFor fixes their count at 4, and programs because they
  // carry their own count. For the rest a count of 0 is refused here with its cause, rather than
  // as a mismatch of elements.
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
  // Comes after the checks on the tag itself, so a tag that could take no value at all is reported
  // as such before the typed text is blamed.
  const std::string problem = Problem(rule, text);
  if (problem.empty()) return true;
  error = what + ": " + problem;
  return false;
}

// Turns what the user typed in engineering units into the raw text for the unit. Success means the
// conversion worked, not that the value may be written: CheckRawWriteValue has to see the raw text
// next, as Write and CheckWriteValue do.
bool RawWriteText(const TagConfig& tag, const std::string& text, std::string& raw, std::string& error) {
  const TagEngineering& engineering = tag.engineering;
  const WriteRule rule = RuleFor(tag);
  const bool whole = rule.shape == WriteShape::Integer;
  // Scaling applies to single numbers. Lists, groups, selections and programs, and tags without
  // engineering settings, pass through as typed.
  if (!engineering.ShapesValue() || (!whole && rule.shape != WriteShape::Real)) {
    raw = text;  // the raw check says what is wrong with a tag that takes no numbers
    return true;
  }
  constexpr double kSingle = std::numeric_limits<float>::max();
  // The raw limits come from the same rule that checks the raw value later, so the two steps
  // agree: -32768..32767 for a signed word, the whole single-precision range for a real.
  const RawRange range = whole ? RawRange{static_cast<double>(rule.low), static_cast<double>(rule.high), true}
                               : RawRange{-kSingle, kSingle, false};
  double engLow = 0, engHigh = 0;
  // Works out the engineering limits for the messages, so the user is told the range in the units
  // typed and the raw range behind it.
  WritableEngineeringRange(engineering.scaling, range, engLow, engHigh);
  const std::string rawRange = whole ? Range(rule.low, rule.high) : "a finite real within single precision";
  const std::string what = "tag " + tag.name + " (" + UnitTypeText(tag.utype) + ", " + DecimalText(engLow, -1) + ".." +
                           DecimalText(engHigh, -1) + (engineering.unit.empty() ? "" : " " + engineering.unit) +
                           " from raw " + rawRange + ")";
  double eng = 0;
  if (!ReadEngineeringNumber(text, eng)) {
    error = what + ": " + Quoted(text) + " is not a number";
    return false;
  }
  const RawResult result = ToRaw(engineering.scaling, range, eng);
  // A whole raw value is written without decimals, because the raw check that follows reads it
  // with ParseInteger, which refuses a decimal point.
  const std::string rawText = DecimalText(result.raw, whole ? 0 : -1);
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

// The two value checks that TagRunner::Write makes, without sending anything. Passing them does
// not promise that Write succeeds, as it also needs the tag's unit to be bound.
bool CheckWriteValue(const TagConfig& tag, const std::string& text, std::string& error) {
  std::string raw;
  return RawWriteText(tag, text, raw, error) && CheckRawWriteValue(tag, raw, error);
}

namespace {

// One device serves one channel: a second channel on it would never get its units' answers.
bool CheckDevicesUsedOnce(const std::string& path, const IniSections& sections, std::string& error) {
  struct ChannelPort {
    std::string section;
    std::string port;
    int line;
  };
  std::vector<ChannelPort> ports;
  for (const auto& [section, values] : sections) {
    auto port = std::find_if(values.begin(), values.end(),
                             [](const auto& entry) { return strcasecmp(entry.first.c_str(), "port") == 0; });
    if (strncasecmp(section.c_str(), "channel:", 8) == 0 && port != values.end()) {
      ports.push_back({section, port->second.text, port->second.line});
    }
  }
  // Sorted by line so that the channel given first in the file owns the device and the later one
  // is reported. The map the sections come in is ordered by name and would blame either of them.
  std::sort(ports.begin(), ports.end(), [](const ChannelPort& a, const ChannelPort& b) { return a.line < b.line; });
  // Each port is looked at once and its device's keys kept, so many channels load in linear time.
  std::unordered_map<std::string, size_t> owners;
  for (size_t later = 0; later < ports.size(); ++later) {
    for (const std::string& key : DeviceKeys(ports[later].port)) {
      // A port can have several keys, and two channels clash as soon as they share one. emplace
      // leaves an existing owner in place, so owner then points to the earlier channel.
      const auto [owner, fresh] = owners.emplace(key, later);
      // One port may give the same key twice, which is no clash with itself.
      if (fresh || owner->second == later) continue;
      const ChannelPort& earlier = ports[owner->second];
      error = path + ":" + std::to_string(ports[later].line) + ": [" + ports[later].section + "]: port '" +
              ports[later].port + "' is already the port of [" + earlier.section + "]";
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Edit distance of two words, ignoring case.
size_t Distance(const std::string& a, const std::string& b) {
  // Counts insertions, deletions and replacements, keeping one row of the usual table in place of
  // all of it. Two swapped letters count as 2.
  const std::string x = Lower(a), y = Lower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // Before column j is overwritten, row[j] is the cell above, row[j - 1] the cell to the left,
    // already updated, and diagonal the cell above-left, saved from the step before. Changing the
    // order of these assignments would mix two rows.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(std::min(row[j], row[j - 1]) + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The known word closest to a mistyped one, or empty when none is close.
std::string Nearest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  // The limit is 1 change for a word under five letters and 2 for a longer one, since in a short
  // word two changes can reach nearly anything. "chanel" is close enough to "channel"; "prot" is
  // not close enough to "port", as a swap costs 2.
  size_t bestDistance = word.size() < 5 ? 1 : 2;
  for (const std::string& candidate : known) {
    // The lengths' difference is the least the distance can be: a long stray word costs no table.
    const size_t lengthGap =
        word.size() > candidate.size() ? word.size() - candidate.size() : candidate.size() - word.size();
    if (lengthGap > bestDistance) continue;
    const size_t distance = Distance(word, candidate);
    // A later candidate has to be strictly closer to replace the best one, so among equals the
    // first in the list of known words is suggested.
    if (distance <= bestDistance && (best.empty() || distance < Distance(word, best))) best = candidate;
  }
  return best;
}

// Empty without a suggestion, so callers can append it to a message unconditionally.
std::string DidYouMean(const std::string& suggestion) {
  return suggestion.empty() ? "" : " (did you mean '" + suggestion + "'?)";
}

// The keys of a section by their lower-case names, the later line winning, as [QUORVANE] keys do.
std::map<std::string, IniValue> ByLowerCase(const std::map<std::string, IniValue>& values) {
  std::map<std::string, IniValue> lowered;
  for (const auto& [key, value] : values) {
    IniValue& kept = lowered[Lower(key)];
    if (value.line >= kept.line) kept = value;
  }
  return lowered;
}

// "system", or a unit address 1 to 254 written plainly; empty for anything else.
std::string UnitText(const std::string& text) {
  // Brings every spelling to one form: "007" and "0x7" become "7" and "System" becomes "system".
  // The units of channels and tags are compared as text later, and that works because both pass
  // through here.
  if (strcasecmp(text.c_str(), "system") == 0) return "system";
  long address = 0;
  if (!ParseInteger(text, address) || address < 1 || address > 254) return "";
  return std::to_string(address);
}

// Yes or no as a user writes it; false for anything else.
bool ParseYesNo(const std::string& text, bool& value) {
  static const char* const kYes[] = {"yes", "true", "on", "1"};
  static const char* const kNo[] = {"no", "false", "off", "0"};
  const auto isOneOf = [&text](const auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&text](const char* word) { return strcasecmp(word, text.c_str()) == 0; });
  };
  if (isOneOf(kYes)) {
    value = true;
    return true;
  }
  if (isOneOf(kNo)) {
    value = false;
    return true;
  }
  return false;
}

enum class SectionKind { Driver, Channel, Tag, Mqtt, Http, Other };

bool HasPrefix(const std::string& section, const char* prefix) {
  return strncasecmp(section.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Section names are compared without regard to case. The kinds with a colon carry a name after it,
// which callers cut off by the prefix's length.
SectionKind KindOf(const std::string& section) {
  if (strcasecmp(section.c_str(), "QUORVANE") == 0) return SectionKind::Driver;
  if (HasPrefix(section, "channel:")) return SectionKind::Channel;
  if (HasPrefix(section, "tag:")) return SectionKind::Tag;
  if (strcasecmp(section.c_str(), "mqtt") == 0) return SectionKind::Mqtt;
  if (strcasecmp(section.c_str(), "http") == 0) return SectionKind::Http;
  return SectionKind::Other;
}

// Gives 0 for a section without keys, which makes ConfigLoader::Load take such a section before
// those that have keys.
int FirstLine(const std::map<std::string, IniValue>& values) {
  int first = 0;
  for (const auto& [key, value] : values) {
    if (first == 0 || value.line < first) first = value.line;
  }
  return first;
}

// One section of the file under its own name (for [channel:] and [tag:], the kind in lower case).
std::string SectionIdentity(const std::string& section) {
  // Two headings with the same identity are the same section: "[Tag:pump]" and "[tag:pump]" both
  // become "tag:pump". The name itself keeps its case, so "[tag:Pump]" is another tag. 8 and 4 are
  // the lengths of "channel:" and "tag:".
  switch (KindOf(section)) {
    case SectionKind::Driver:
      return "quorvane";
    case SectionKind::Channel:
      return "channel:" + section.substr(8);
    case SectionKind::Tag:
      return "tag:" + section.substr(4);
    case SectionKind::Mqtt:
      return "mqtt";
    case SectionKind::Http:
      return "http";
    case SectionKind::Other:
      return section;
  }
  return section;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; false for anything else.
bool ParseBrokerUrl(const std::string& url, MqttConfig& mqtt) {
  std::string rest;
  if (HasPrefix(url, "mqtt://")) {
    mqtt.tls = false;
    mqtt.port = 1883;
    rest = url.substr(7);
  } else if (HasPrefix(url, "mqtts://")) {
    mqtt.tls = true;
    mqtt.port = 8883;
    rest = url.substr(8);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    long port = 0;
    if (!ParseInteger(rest.substr(colon + 1), port) || port < 1 || port > 65535) return false;
    mqtt.port = static_cast<int>(port);
    rest.resize(colon);
  }
  if (rest.empty() || rest.find_first_of("/@ ") != std::string::npos) return false;
  mqtt.host = rest;
  return true;
}

// The gateway's names that the file leaves out, with an [mqtt] section or without one (run --mqtt):
// the host name, quorvane/<name> and quorvane-<name>.
void FillMqttNames(MqttConfig& mqtt) {
  if (mqtt.name.empty()) {
    // The array is zeroed and its last byte kept out of the call, so the name is terminated even
    // where gethostname cuts a long one without adding a NUL.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    mqtt.name = host[0] ? host : "gateway";
  }
  // The prefix and the client id are built from the name, so the name has to be settled first.
  // Values already given are left alone.
  if (mqtt.prefix.empty()) mqtt.prefix = "quorvane/" + mqtt.name;
  if (mqtt.clientId.empty()) mqtt.clientId = "quorvane-" + mqtt.name;
}

// What is wrong with a tcp:HOST:PORT port name, or empty (also for a device path).
std::string TcpPortProblem(const std::string& port) {
  if (!HasPrefix(port, "tcp:")) return "";
  const std::string hostPort = port.substr(4);
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return "a TCP port is named tcp:HOST:PORT";
  long number = 0;
  const std::string service = hostPort.substr(colon + 1);
  // The digits are checked by hand because ParseInteger would also take "+80" and "0x50". With at
  // most five of them the number stays small, and the range check then rules out 0 and
  // 65536..99999.
  const bool digits = !service.empty() && service.size() <= 5 &&
                      std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !ParseInteger(service, number) || number < 1 || number > 65535) {
    return "the TCP port '" + service + "' is not a number from 1 to 65535";
  }
  return "";
}

// Reads a file's sections into a Config; every message starts with the file and line.
class ConfigLoader {
 public:
  // Keeps references to the path and the Config, so both must outlive the loader, as they do in
  // LoadConfig.
  ConfigLoader(const std::string& path, Config& config, bool strict) : path_(path), config_(config), strict_(strict) {}

  // Stops at the first error, with the Config filled as far as it got. The whole-file checks for
  // repeated sections and shared devices run before the sections are loaded one by one.
  bool Load(std::string& error) {
    IniSections sections;
    std::vector<IniSectionRun> runs;
    if (!ReadIni(path_, sections, error, &runs)) return false;
    // Has to run before the sections load: it fills sectionLines_, from which SectionLine takes
    // the line for messages about a missing key.
    if (!FindSectionLines(runs, error)) return false;
    if (!CheckDevicesUsedOnce(path_, sections, error)) return false;
    // In file order, so that the first mistake in the file is the one reported.
    std::vector<std::pair<int, std::string>> order;
    // The line of a section's first key stands in for its place in the file, and sections with the
    // same line are ordered by name.
    for (const auto& entry : sections) order.emplace_back(FirstLine(entry.second), entry.first);
    std::sort(order.begin(), order.end());
    for (const auto& [line, section] : order) {
      // Runs on the section's keys as ReadIni gives them, before ByLowerCase folds their names
      // together and drops the earlier of two lines.
      if (!KeysGivenOnce(section, sections.at(section), error)) return false;
      const std::map<std::string, IniValue> keys = ByLowerCase(sections.at(section));
      bool ok = true;
      switch (KindOf(section)) {
        case SectionKind::Driver:
          ok = LoadDriverSection(keys, error);
          break;
        case SectionKind::Channel:
          ok = LoadChannel(section, keys, error);
          break;
        case SectionKind::Tag:
          ok = LoadTag(section, keys, error);
          break;
        case SectionKind::Mqtt:
          ok = LoadMqtt(section, keys, error);
          break;
        case SectionKind::Http:
          ok = LoadHttp(section, keys, error);
          break;
        case SectionKind::Other:
          ok = OtherSection(section, error);
          break;
      }
      if (!ok) return false;
    }
    // Left to the end because a tag's section may stand before its channel's in the file.
    return CheckTagsAgainstChannels(error);
  }

 private:
  std::string At(int line) const { return path_ + ":" + std::to_string(line) + ": "; }

  // Warned about, or with --strict refused.
  bool Doubtful(const std::string& text, std::string& error) {
    if (strict_) {
      error = text;
      return false;
    }
    config_.warnings.push_back(text);
    return true;
  }

  // Fills sectionLines_ with the line where each section is first given and refuses a second
  // heading for a channel, tag, mqtt or http section. Other repeated headings keep the first line.
  bool FindSectionLines(const std::vector<IniSectionRun>& runs, std::string& error) {
    for (const IniSectionRun& run : runs) {
      const std::string identity = SectionIdentity(run.section);
      auto first = sectionLines_.find(identity);
      if (first == sectionLines_.end()) {
        sectionLines_[identity] = run.line;
        continue;
      }
      // The host merges a [QUORVANE] given twice; the command's sections would silently replace each other.
      const SectionKind kind = KindOf(run.section);
      if (kind == SectionKind::Channel || kind == SectionKind::Tag || kind == SectionKind::Mqtt ||
          kind == SectionKind::Http) {
        error =
            At(run.line) + "[" + run.section + "] is given twice (first on line " + std::to_string(first->second) + ")";
        return false;
      }
    }
    return true;
  }

  // A key given twice in a section of the command's is refused: the later line would silently win.
  // In [QUORVANE], as the SCADA host's store takes it, it is only warned about.
  bool KeysGivenOnce(const std::string& section, const std::map<std::string, IniValue>& values, std::string& error) {
    std::vector<const IniValue*> repeated;
    for (const auto& [key, value] : values) {
      if (value.earlierLine != 0) repeated.push_back(&value);
    }
    // The map is ordered by key name, so the repeated keys are put in line order and the first one
    // in the file is reported first.
    std::sort(repeated.begin(), repeated.end(), [](const IniValue* a, const IniValue* b) { return a->line < b->line; });
    for (const IniValue* value : repeated) {
      const std::string text = At(value->line) + "[" + section + "]: " + value->key +
                               " is given twice (first on line " + std::to_string(value->earlierLine) + ")";
      if (KindOf(section) == SectionKind::Other) return true;  // not read: warned about as a whole
      if (KindOf(section) == SectionKind::Driver) {
        if (!Doubtful(text, error)) return false;
        continue;
      }
      error = text;
      return false;
    }
    return true;
  }

  // Gives 0 for a section FindSectionLines has not recorded. The name is reduced to its identity
  // first, so any spelling of the kind finds the same entry.
  int SectionLine(const std::string& section) const {
    auto found = sectionLines_.find(SectionIdentity(section));
    return found == sectionLines_.end() ? 0 : found->second;
  }

  // An absent key succeeds and leaves out as it was, so the caller puts the default there before
  // the call. On failure out may hold the refused number and must not be used.
  bool IntKey(const std::map<std::string, IniValue>& keys, const char* key, long low, long high, long& out,
              const std::string& section, std::string& error) const {
    auto found = keys.find(Lower(key));
    if (found == keys.end()) return true;
    if (!ParseInteger(found->second.text, out) || out < low || out > high) {
      error = At(found->second.line) + "[" + section + "]: " + key + " = '" + found->second.text +
              "' is not a number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    return true;
  }

  // Stops at the first unknown key in name order and suggests a known one when a near match
  // exists. The names come in lower case, so the message takes the spelling from the value when
  // there is one.
  bool UnknownKeys(const std::map<std::string, IniValue>& keys, const std::vector<std::string>& known,
                   const std::string& section, std::string& error) const {
    for (const auto& [key, value] : keys) {
      const char* keyText = key.c_str();  // clang before 16 does not capture structured bindings
      const bool isKnown = std::any_of(known.begin(), known.end(),
                                       [&](const std::string& name) { return strcasecmp(name.c_str(), keyText) == 0; });
      if (isKnown) continue;
      const std::string& written = value.key.empty() ? key : value.key;
      error = At(value.line) + "[" + section + "]: unknown key '" + written + "'" + DidYouMean(Nearest(written, known));
      return false;
    }
    return true;
  }

  bool LoadDriverSection(const std::map<std::string, IniValue>& keys, std::string& error) {
    // The current setting goes in as the default and is kept when the key is absent. A bad
    // ScanRate or UnitRetryTime is an error even without strict, unlike an unknown key in this
    // section.
    long scan = config_.scanMs;
    if (!IntKey(keys, "ScanRate", 50, 3600000, scan, "QUORVANE", error)) return false;
    config_.scanMs = static_cast<uint32_t>(scan);
    long retry = config_.unitRetryMs;
    if (!IntKey(keys, "UnitRetryTime", 1000, 86400000, retry, "QUORVANE", error)) return false;
    config_.unitRetryMs = static_cast<uint32_t>(retry);
    // The SCADA host passes unknown keys by, so a mistyped one is only warned about.
    std::vector<std::string> known = DriverKeyNames();
    known.insert(known.end(), {"ScanRate", "UnitRetryTime"});
    std::vector<std::pair<std::string, IniValue>> inFileOrder(keys.begin(), keys.end());
    std::sort(inFileOrder.begin(), inFileOrder.end(),
              [](const auto& a, const auto& b) { return a.second.line < b.second.line; });
    // UnknownKeys stops at the first name it does not know, so the keys are passed to it one at a
    // time; that gives a warning for each mistyped key, in file order. Its message becomes a
    // warning, or with strict an error.
    for (const auto& [key, value] : inFileOrder) {
      std::string unknown;
      if (UnknownKeys({{key, value}}, known, "QUORVANE", unknown)) continue;
      if (!Doubtful(unknown, error)) return false;
    }
    return true;
  }

  // A section with a colon whose first word is close to channel or tag, such as "[chanel:north]",
  // is taken for a typing mistake and refused, since skipping it would lose a whole channel or
  // tag. Anything else is only doubtful.
  bool OtherSection(const std::string& section, std::string& error) {
    const int line = SectionLine(section);
    const size_t colon = section.find(':');
    if (colon != std::string::npos) {
      const std::string kind = section.substr(0, colon);
      const std::string kindMeant = Nearest(kind, {"channel", "tag"});
      if (!kindMeant.empty()) {
        error =
            At(line) + "unknown section [" + section + "]" + DidYouMean("[" + kindMeant + section.substr(colon) + "]");
        return false;
      }
    }
    return Doubtful(At(line) + "section [" + section + "] is not one quorvane reads" +
                        DidYouMean(Nearest(section, {"QUORVANE"}).empty() ? "" : "[QUORVANE]"),
                    error);
  }

  // Loads the broker settings, then leaves the store keys to LoadMqttStore. Most checks tie two
  // keys together, so values are stored first and compared afterwards, and a failure leaves the
  // section half loaded.
  bool LoadMqtt(const std::string& section, const std::map<std::string, IniValue>& keys, std::string& error) {
    const std::string where = "[" + section + "]: ";
    // Looked for ahead of UnknownKeys, which would call it an unknown key and not tell the user
    // which keys to use instead.
    if (auto password = keys.find("password"); password != keys.end()) {
      error = At(password->second.line) + where +
              "a password is not written in the configuration: give password_file or password_env";
      return false;
    }
    if (!UnknownKeys(keys,
                     {"url",
                      "client_id",
                      "user",
                      "password_file",
                      "password_env",
                      "ca_file",
                      "cert_file",
                      "key_file",
                      "name",
                      "prefix",
                      "response_prefix",
                      "qos",
                      "keepalive",
                      "writes",
                      "required",
                      "store",
                      "store_file",
                      "store_limit",
                      "store_when_full",
                      "store_replay_rate"},
                     section, error))
      return false;
    MqttConfig& mqtt = config_.mqtt;
    // Tells LoadConfig that the section was there, so that it does not fill in the names a second
    // time.
    mqtt.present = true;
    mqtt.line = SectionLine(section);
    // A key that is absent and one with an empty value both give an empty text, so the checks
    // below treat them alike.
    auto get = [&](const char* key) {
      auto found = keys.find(key);
      return found == keys.end() ? std::string() : found->second.text;
    };
    // Points a message at the key's own line, or at the section's when the key is not in the file.
    auto at = [&](const char* key) {
      auto found = keys.find(key);
      return At(found == keys.end() ? mqtt.line : found->second.line) + where;
    };
    if (!get("url").empty() && !ParseBrokerUrl(get("url"), mqtt)) {
      error = at("url") + "url = '" + get("url") + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
      return false;
    }
    mqtt.user = get("user");
    mqtt.passwordFile = get("password_file");
    mqtt.passwordEnv = get("password_env");
    if (!mqtt.passwordFile.empty() && !mqtt.passwordEnv.empty()) {
      error = at("password_env") + "give password_file or password_env, not both";
      return false;
    }
    if ((!mqtt.passwordFile.empty() || !mqtt.passwordEnv.empty()) && mqtt.user.empty()) {
      error = at("user") + "a password needs a user";
      return false;
    }
    mqtt.caFile = get("ca_file");
    mqtt.certFile = get("cert_file");
    mqtt.keyFile = get("key_file");
    // tls is set by ParseBrokerUrl from the scheme, so this check has to follow the url.
    if (mqtt.tls && mqtt.caFile.empty()) {
      error = at("url") + "mqtts:// needs ca_file";
      return false;
    }
    if (mqtt.certFile.empty() != mqtt.keyFile.empty()) {
      error = at(mqtt.certFile.empty() ? "key_file" : "cert_file") + "cert_file and key_file go together";
      return false;
    }
    mqtt.name = get("name");
    mqtt.prefix = get("prefix");
    mqtt.clientId = get("client_id");
    // Has to come before the checks below: a name taken from the host is held to the same rules as
    // a typed one, and a prefix that is certainly not empty is what makes back() and [0] valid.
    FillMqttNames(mqtt);
    if (mqtt.name.find_first_of("/+#") != std::string::npos) {
      error = at("name") + "name = '" + mqtt.name + "' must not hold '/', '+' or '#'";
      return false;
    }
    if (mqtt.prefix.find_first_of("+#") != std::string::npos || mqtt.prefix.back() == '/') {
      error = at("prefix") + "prefix = '" + mqtt.prefix + "' must not hold '+' or '#' or end with '/'";
      return false;
    }
    // A broker keeps topics that start with '$' to itself, and carries only UTF-8 without controls well.
    if (mqtt.prefix[0] == '$' || !PrintableUtf8(mqtt.prefix)) {
      // Without a prefix key the prefix was built from the name, so the message points at the line
      // of the name key.
      error = at(get("prefix").empty() ? "name" : "prefix") + "prefix '" + VisibleText(mqtt.prefix) +
              "' must not start with '$' and must be UTF-8 without control characters";
      return false;
    }
    mqtt.responsePrefix = get("response_prefix");
    if (!mqtt.responsePrefix.empty()) {
      const std::string& answers = mqtt.responsePrefix;
      if (answers.find_first_of("+#") != std::string::npos || answers.back() == '/' || answers[0] == '$' ||
          !PrintableUtf8(answers)) {
        error = at("response_prefix") + "response_prefix = '" + VisibleText(answers) +
                "' must not hold '+' or '#', start with '$' or end with '/', and must be UTF-8 without controls";
        return false;
      }
      // The '/' is part of the comparison so that whole topic levels are compared. With the prefix
      // "plant/gw", "plant/gw/answers" is refused as lying inside it, while "plant/gw2" is
      // accepted.
      if (answers == mqtt.prefix || answers.compare(0, mqtt.prefix.size() + 1, mqtt.prefix + "/") == 0) {
        error = at("response_prefix") + "response_prefix = '" + answers + "' lies in the gateway's own tree (" +
                mqtt.prefix + ")";
        return false;
      }
    }
    // Preset with the defaults of MqttConfig, which IntKey keeps when the keys are absent.
    long qos = mqtt.qos, keepAlive = mqtt.keepAliveSeconds;
    if (!IntKey(keys, "qos", 0, 1, qos, section, error) ||
        !IntKey(keys, "keepalive", 5, 3600, keepAlive, section, error))
      return false;
    mqtt.qos = static_cast<int>(qos);
    mqtt.keepAliveSeconds = static_cast<int>(keepAlive);
    if (!get("writes").empty() && !ParseYesNo(get("writes"), mqtt.writes)) {
      error = at("writes") + "writes = '" + get("writes") + "' is not yes/no, true/false, on/off or 1/0";
      return false;
    }
    if (!get("required").empty() && !ParseYesNo(get("required"), mqtt.required)) {
      error = at("required") + "required = '" + get("required") + "' is not yes/no, true/false, on/off or 1/0";
      return false;
    }
    // Comes last because it compares the store setting with the qos stored just above.
    return LoadMqttStore(section, keys, at, error);
  }

  // Takes the caller's function for line prefixes as a template argument, so that its messages
  // start like those of LoadMqtt.
  template <typename At>
  bool LoadMqttStore(const std::string& section, const std::map<std::string, IniValue>& keys, const At& at,
                     std::string& error) {
    MqttConfig& mqtt = config_.mqtt;
    auto get = [&](const char* key) {
      auto found = keys.find(key);
      return found == keys.end() ? std::string() : found->second.text;
    };
    if (!get("store").empty() && !ParseYesNo(get("store"), mqtt.store)) {
      error = at("store") + "store = '" + get("store") + "' is not yes/no, true/false, on/off or 1/0";
      return false;
    }
    mqtt.storeFile = get("store_file");
    long limit = static_cast<long>(mqtt.storeLimit), rate = mqtt.storeReplayRate;
    if (!IntKey(keys, "store_limit", 1, 10000000, limit, section, error) ||
        !IntKey(keys, "store_replay_rate", 1, 10000, rate, section, error))
      return false;
    mqtt.storeLimit = static_cast<uint64_t>(limit);
    mqtt.storeReplayRate = static_cast<int>(rate);
    const std::string full = get("store_when_full");
    if (!full.empty() && full != "drop_oldest" && full != "drop_newest") {
      error = at("store_when_full") + "store_when_full = '" + full + "' is not drop_oldest or drop_newest";
      return false;
    }
    // Dropping the oldest is the default: an absent or empty key gives true, and only drop_newest
    // gives false. Other words were refused just above.
    mqtt.storeDropOldest = full != "drop_newest";
    if (mqtt.store && mqtt.qos == 0) {
      error = at("qos") + "store = yes needs qos = 1: a stored change goes only when the broker acknowledges it";
      return false;
    }
    return true;
  }

  // Loads the settings of the web page. ParseListenAddress leaves its reason in error, and the
  // line and key are then put in front of it.
  bool LoadHttp(const std::string& section, const std::map<std::string, IniValue>& keys, std::string& error) {
    const std::string where = "[" + section + "]: ";
    if (!UnknownKeys(keys, {"listen", "writes", "token_file", "tag_values"}, section, error)) return false;
    HttpConfig& http = config_.http;
    http.present = true;
    http.line = SectionLine(section);
    // UnknownKeys has already refused other names, so the last branch sees nothing but writes and
    // tag_values.
    for (const auto& [key, entry] : keys) {
      const std::string at = At(entry.line) + where;
      bool ok = true;
      if (key == "listen") {
        ok = ParseListenAddress(entry.text, http.address, http.port, error);
        if (!ok) error = at + "listen = " + error;
      } else if (key == "token_file") {
        http.tokenFile = entry.text;
      } else if (!ParseYesNo(entry.text, key == "writes" ? http.writes : http.tagValues)) {
        ok = false;
        error = at + key + " = '" + entry.text + "' is not yes/no, true/false, on/off or 1/0";
      }
      if (!ok) return false;
    }
    // Checked after the loop, since the keys come in name order and the token file may not have
    // been seen when a key is handled.
    if (http.writes && http.tokenFile.empty()) {
      error = At(http.line) + where + "writes = yes needs token_file (the token a write from the page carries)";
      return false;
    }
    return true;
  }

  // Builds the channel aside and adds it to config_ once all its keys have passed. Its name is
  // kept as typed, and tags must give it in the same letter case.
  bool LoadChannel(const std::string& section, const std::map<std::string, IniValue>& keys, std::string& error) {
    const std::string where = "[" + section + "]: ";
    if (!UnknownKeys(keys, {"port", "baud", "echo", "units"}, section, error)) return false;
    ChannelConfig channel;
    channel.name = section.substr(8);
    if (!PrintableUtf8(channel.name)) {
      error = At(SectionLine(section)) + "[" + VisibleText(section) +
              "]: a channel name must be UTF-8 without control characters";
      return false;
    }
    for (const auto& [key, entry] : keys) {
      const std::string& value = entry.text;
      const std::string at = At(entry.line) + where;
      if (key == "port") {
        channel.port = value;
        const std::string wrong = TcpPortProblem(value);
        if (!wrong.empty()) {
          error = at + "port = '" + value + "': " + wrong;
          return false;
        }
      } else if (key == "baud") {
        // Read as a signed number first, so that a negative speed is refused before the cast to
        // unsigned. BaudConstant then decides whether the speed is one the port supports.
        long baud = 0;
        unsigned speed = 0;
        if (!ParseInteger(value, baud) || baud < 0 || !BaudConstant(static_cast<uint32_t>(baud), speed)) {
          error = at + "baud = '" + value + "' is not a supported line speed";
          return false;
        }
        channel.settings.baud = static_cast<uint32_t>(baud);
      } else if (key == "echo") {
        if (!ParseYesNo(value, channel.settings.dropEcho)) {
          error = at + "echo = '" + value + "' is not yes/no, true/false, on/off or 1/0";
          return false;
        }
      } else if (key == "units") {
        for (const std::string& unit : SplitList(value)) {
          // Duplicates are looked for in the normal form, so "5, 05" is refused as listed twice,
          // while the message quotes the unit as it was typed.
          const std::string normal = UnitText(unit);
          if (normal.empty()) {
            error = at + "units: '" + unit + "' is not system or a unit address 1 to 254";
            return false;
          }
          if (std::find(channel.units.begin(), channel.units.end(), normal) != channel.units.end()) {
            error = at + "units: '" + unit + "' is listed twice";
            return false;
          }
          channel.units.push_back(normal);
        }
      }
    }
    // Covers both a missing port key and one with an empty value, and so points at the section's
    // line.
    if (channel.port.empty()) {
      error = At(SectionLine(section)) + where + "no port";
      return false;
    }
    config_.channels.push_back(channel);
    return true;
  }

  // The order of the steps matters: the type decides the default data type and the meaning of
  // word, and the checks across several keys at the end need all the fields filled. The tag is
  // added to config_ after the last of them.
  bool LoadTag(const std::string& section, const std::map<std::string, IniValue>& keys, std::string& error) {
    const std::string where = "[" + section + "]: ";
    std::vector<std::string> known = {"channel",  "unit", "type", "word",  "bit",     "bits",
                                      "datatype", "set1", "set2", "count", "writable"};
    known.insert(known.end(), EngineeringKeyNames().begin(), EngineeringKeyNames().end());
    if (!UnknownKeys(keys, known, section, error)) return false;
    TagConfig tag;
    tag.name = section.substr(4);
    if (!PrintableUtf8(tag.name)) {
      error = At(SectionLine(section)) + "[" + VisibleText(section) +
              "]: a tag name must be UTF-8 without control characters";
      return false;
    }
    // A tag with such a name would share its topic with one of the gateway's own. The comparison
    // is exact, as the tag's name keeps its letter case.
    const std::vector<std::string>& reserved = ReservedTagNames();
    if (std::find(reserved.begin(), reserved.end(), tag.name) != reserved.end()) {
      error = At(SectionLine(section)) + where + "the name '" + tag.name +
              "' is taken by the gateway's topic tree (a unit's " + tag.name + " topic): choose another";
      return false;
    }
    auto get = [&](const char* key) {
      auto found = keys.find(key);
      return found == keys.end() ? std::string() : found->second.text;
    };
    auto lineOf = [&](const char* key) {
      auto found = keys.find(key);
      return found == keys.end() ? SectionLine(section) : found->second.line;
    };
    tag.channel = get("channel");
    tag.unit = get("unit");
    if (tag.channel.empty() || tag.unit.empty()) {
      error = At(SectionLine(section)) + where + "a tag needs channel and unit";
      return false;
    }
    const std::string unit = UnitText(tag.unit);
    if (unit.empty()) {
      error = At(lineOf("unit")) + where + "unit '" + tag.unit + "' is not system or a unit address 1 to 254";
      return false;
    }
    // Stored in its normal form, because CheckTagsAgainstChannels compares it as text with the
    // channel's units and TagAddress turns it into a number.
    tag.unit = unit;
    if (!get("type").empty()) {
      tag.utype = UnitTypeByName(get("type"));
      if (tag.utype < 0) {
        error = At(lineOf("type")) + where + "unknown type '" + get("type") + "'";
        return false;
      }
    }
    // Comes after the type and before the datatype key, which starts from this value and may
    // replace it. A tag without a type key gets the default for the type TagConfig starts with.
    tag.dataType = DefaultDataType(tag.utype);
    if (!get("writable").empty() && !ParseYesNo(get("writable"), tag.writable)) {
      error = At(lineOf("writable")) + where + "writable = '" + get("writable") +
              "' is not yes/no, true/false, on/off or 1/0";
      return false;
    }
    // One variable serves several keys. IntKey leaves it alone when a key is absent, so it is set
    // to the key's default before each call; without that, a missing bit key would take over the
    // word's number.
    long number = 0;
    if (!IntKey(keys, "word", 0, kLastWord, number, section, error)) return false;
    tag.word = static_cast<int>(number);
    // For a message flag the word key holds a message code, so the limit is 31 rather than the 249
    // that IntKey has just allowed.
    if (tag.utype == kUtSysMsgFlag && number >= kSysMsgCodes) {
      error = At(lineOf("word")) + where + "word is the message code of a sysmsgd tag, 0 to " +
              std::to_string(kSysMsgCodes - 1);
      return false;
    }
    number = 0;
    if (!IntKey(keys, "bit", 0, 15, number, section, error)) return false;
    tag.bit = static_cast<int>(number);
    number = 1;
    if (!IntKey(keys, "bits", 1, 16, number, section, error)) return false;
    tag.bits = static_cast<int>(number);
    number = tag.dataType;
    if (!IntKey(keys, "datatype", 0, 7, number, section, error)) return false;
    tag.dataType = static_cast<int8_t>(number);
    long set1 = 0, set2 = 0, count = 0;
    if (!IntKey(keys, "set1", 0, 255, set1, section, error) || !IntKey(keys, "set2", 0, 255, set2, section, error) ||
        !IntKey(keys, "count", 0, 255, count, section, error))
      return false;
    tag.setId1 = static_cast<uint32_t>(set1);
    tag.setId2 = static_cast<uint32_t>(set2);
    tag.count = static_cast<uint32_t>(count);
    const auto whereKey = [&](const char* key) { return At(lineOf(key)) + where; };
    if (!LoadEngineeringKeys(keys, tag.utype, whereKey, tag.engineering, error)) return false;
    // The placement check is told which of set1, set2 and count were given, since a given 0 and
    // the default 0 look the same in the tag. It may name the key at fault; when it names none,
    // the message points at the section.
    const char* blamed = nullptr;
    const std::string misplaced =
        TagPlacementProblem(tag, {keys.count("set1") > 0, keys.count("set2") > 0, keys.count("count") > 0}, blamed);
    if (!misplaced.empty()) {
      error = At(blamed == nullptr ? SectionLine(section) : lineOf(blamed)) + where + misplaced;
      return false;
    }
    config_.tags.push_back(tag);
    // Remembered for CheckTagsAgainstChannels, which reports on channel and unit after the
    // sections' keys are gone.
    tagLines_[tag.name] = {lineOf("channel"), lineOf("unit")};
    return true;
  }

  // A tag is read only through a unit its channel binds: any other would stay pending for ever.
  bool CheckTagsAgainstChannels(std::string& error) const {
    // tagLines_.at finds an entry for each tag, because LoadTag adds the tag and its lines
    // together.
    for (const TagConfig& tag : config_.tags) {
      const auto lines = tagLines_.at(tag.name);
      auto channel = std::find_if(config_.channels.begin(), config_.channels.end(),
                                  [&](const ChannelConfig& c) { return c.name == tag.channel; });
      if (channel == config_.channels.end()) {
        error = At(lines.first) + "[tag:" + tag.name + "]: no channel '" + tag.channel + "'";
        return false;
      }
      if (std::find(channel->units.begin(), channel->units.end(), tag.unit) == channel->units.end()) {
        error = At(lines.second) + "[tag:" + tag.name + "]: unit " + tag.unit +
                " is not in the units of [channel:" + channel->name + "]";
        return false;
      }
      // A unit's mode and messages are asked of it through system, which answers whatever state the
      // unit is in: through the unit's own record a mode write of 0 would never reach a disabled unit.
      const bool addressedThroughSystem = tag.utype == kUtMode || tag.utype == kUtSysMsg || tag.utype == kUtSysMsgFlag;
      if (addressedThroughSystem && tag.unit != "system" &&
          std::find(channel->units.begin(), channel->units.end(), "system") == channel->units.end()) {
        error = At(lines.second) + "[tag:" + tag.name + "]: a " + UnitTypeText(tag.utype) +
                " tag goes through unit system: add system to the units of [channel:" + channel->name + "]";
        return false;
      }
    }
    return true;
  }

  const std::string& path_;
  Config& config_;
  bool strict_;
  std::map<std::string, int> sectionLines_;              // by SectionIdentity
  std::map<std::string, std::pair<int, int>> tagLines_;  // tag -> lines of its channel and unit keys
};

}  // namespace

bool ReadYesNo(const std::string& text, bool& value) { return ParseYesNo(text, value); }

// On failure config may be partly filled and should be dropped. On success the mqtt names are
// present even without an [mqtt] section, so a gateway started with MQTT from the command line has
// its topics.
bool LoadConfig(const std::string& path, Config& config, std::string& error, bool strict) {
  ConfigLoader loader(path, config, strict);
  if (!loader.Load(error)) return false;
  if (!config.mqtt.present) FillMqttNames(config.mqtt);
  ProtectWords(config.tags);
  return true;
}

namespace {

// A list as the driver writes it ("3;6;" or "1.5000;2.0000;"), without the separator at its end and
// with reals in their shortest form.
std::string FormatList(const std::string& text, bool reals) {
  std::vector<std::string> items = SplitOn(text, ';');
  // The driver's separator at the end leaves an empty last item, and an empty text leaves a single
  // empty one. Dropping it turns "1.5000;2.0000;" into "1.5;2" and an empty list into an empty
  // text.
  if (!items.empty() && items.back().empty()) items.pop_back();
  std::string shown;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = items[i];
    double value = 0;
    if (reals && ParseReal(item, value)) item = ShortestRealText(static_cast<float>(value));
    shown += (i ? ";" : "") + item;
  }
  return shown;
}

}  // namespace

// Turns the answer in the request's buffer into text by the data type of the request, so a tag
// must be read with the data type it is to be shown with. The completion in Scan calls this for
// reads without an error and stores the result as the raw value.
std::string FormatValue(const Request& request) {
  const Dcb& dcb = request.dcb;
  const uint8_t* b = request.buffer;
  char text[64];
  // Tested ahead of the data type, because the bytes of a system message have a layout of their
  // own whatever data type the tag has.
  if (dcb.utype == QV_UT_SYSMSG) {
    // A queued system message: host bytes 3..0 hold the entry's count byte, code and two bytes.
    if (b[3] == 0) return "none";
    std::snprintf(text, sizeof text, "code %u (%u %u)", b[2], b[1], b[0]);
    return text;
  }
  switch (dcb.dataType) {
    case 0: {
      // The whole word comes back; a digital tag shows its bits (ucnt of them from uaddr's bit).
      const uint16_t raw = static_cast<uint16_t>(b[0] | (b[1] << 8));
      const int bit = static_cast<int>(dcb.uaddr & 0x0F);
      // The clamp keeps the bits inside the word: from bit 14 a width of 4 becomes 2. With the
      // word 0x0050, bit 4 and a width of 3, the value shown is (0x50 >> 4) & 7, that is 5.
      const int width = std::clamp(static_cast<int>(dcb.ucnt), 1, 16 - bit);
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>((raw >> bit) & ((1u << width) - 1)));
      return text;
    }
    case 1: {
      const uint16_t raw = static_cast<uint16_t>(b[0] | (b[1] << 8));
      // Modes, on-line words and message flags are not signed quantities; other words are, so
      // 0xFFFF is shown as 65535 for the first group and as -1 for the rest.
      if (dcb.utype == QV_UT_MODE || dcb.utype == QV_UT_ONLINE || dcb.utype == QV_UT_SYSMSGD) {
        std::snprintf(text, sizeof text, "%u", raw);
      } else {
        std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(raw));
      }
      return text;
    }
    case 2: {
      float value;
      // Copied byte by byte, because the buffer has no float in it to point at and may not be
      // aligned for one.
      std::memcpy(&value, b, sizeof value);
      return ShortestRealText(value);
    }
    case 7: {
      // The text ends at the first NUL, or at the size of the buffer field if there is none, so an
      // answer without a terminator does not run on.
      const std::string raw(reinterpret_cast<const char*>(b),
                            strnlen(reinterpret_cast<const char*>(b), sizeof request.buffer));
      if (dcb.utype == QV_UT_IPARLIST || dcb.utype == QV_UT_RPARLIST)
        return FormatList(raw, dcb.utype == QV_UT_RPARLIST);
      return raw;
    }
    default:
      return "";
  }
}

// The counterpart of FormatValue: writes the bytes for the unit and their number. Write calls it
// to find out whether the value fits and Submit to fill the request, both with 512 bytes of room.
bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length) {
  if (dataType == 7) {
    // At most 499 characters plus the terminator are accepted, which is 500 bytes. The caller's
    // buffer has to be at least that large, as its size is not passed in.
    if (text.size() >= 500) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    length = static_cast<int16_t>(text.size() + 1);
    return true;
  }
  if (dataType == 2) {
    double typed = 0;
    if (!ParseReal(text, typed) || !FitsSingle(typed)) return false;
    const float value = static_cast<float>(typed);
    std::memcpy(buffer, &value, sizeof value);
    length = 4;
    return true;
  }
  long value = 0;
  // Signed and unsigned words share this path, so the range spans both: -1 and 65535 give the same
  // two bytes, FF FF. Which of them a tag may take has been settled by its WriteRule.
  if (!ParseInteger(text, value) || value < -32768 || value > 65535) return false;
  // The low byte goes first, the order in which FormatValue puts the word together again.
  buffer[0] = static_cast<uint8_t>(value & 0xFF);
  buffer[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  length = 2;
  return true;
}

// Tags are found by name for every value shown, so a site of many tags needs them indexed. Names are
// unique (the loader refuses a second tag of a name). Each scan looks at every tag, so what it asks
// of a tag is kept by the tag's place.
TagRunner::TagRunner(Host& host, Config config) : host_(host), config_(std::move(config)) {
  IndexTags();
  // One timer serves all deferred work. Its callback holds this, which is why the destructor
  // deletes it.
  laterTimer_ = host_.Loop().CreateTimer([this] { RunLater(); });
}

// Builds the tables that follow the places in config_.tags, so it has to run again whenever that
// vector changes. It also clears the marks of reads under way, and their completions write by
// place, so no read may be out at that time.
void TagRunner::IndexTags() {
  tagIndexes_.clear();
  unitKeys_.clear();
  busy_.assign(config_.tags.size(), 0);
  readIssuedMs_.assign(config_.tags.size(), 0);
  readAllowanceMs_.assign(config_.tags.size(), 0);
  for (size_t i = 0; i < config_.tags.size(); ++i) {
    const TagConfig& tag = config_.tags[i];
    tagIndexes_.emplace(tag.name, i);
    // A mode or message tag is keyed to "channel/system" when it goes through system. Its reads
    // then depend on system's state and not on the state of the unit it asks about.
    unitKeys_.push_back(tag.channel + "/" + (ThroughSystem(tag) ? std::string("system") : tag.unit));
  }
}

TagRunner::~TagRunner() { host_.Loop().DeleteTimer(laterTimer_); }

// Looks at the units configured for the channel, not at what is bound just now, so the answer
// stays the same while units come and go. A tag of system itself gives false, as it needs no
// detour.
bool TagRunner::ThroughSystem(const TagConfig& tag) const {
  if ((tag.utype != kUtMode && tag.utype != kUtSysMsg && tag.utype != kUtSysMsgFlag) || tag.unit == "system") {
    return false;
  }
  for (const ChannelConfig& channel : config_.channels) {
    if (channel.name != tag.channel) continue;
    return std::find(channel.units.begin(), channel.units.end(), "system") != channel.units.end();
  }
  return false;
}

// Several pieces of work queued in one turn share one run of the timer, which is armed only when
// it is not already waiting.
void TagRunner::Later(std::function<void()> work) {
  later_.push_back(std::move(work));
  if (!host_.Loop().TimerArmed(laterTimer_)) host_.Loop().StartTimer(laterTimer_, 0);
}

// Swapped out before it runs, because a step may call Later again. That new work goes into the
// emptied list and runs in a later turn, instead of changing the vector being walked.
void TagRunner::RunLater() {
  std::vector<std::function<void()>> work;
  work.swap(later_);
  for (const auto& step : work) step();
}

int TagRunner::ChannelNumber(const std::string& name) const {
  auto found = channelNumbers_.find(name);
  return found == channelNumbers_.end() ? -1 : found->second;
}

// Opens the channels first, since this fills units_ and channelNumbers_, then makes an empty value
// for each tag. MakePlaces comes last, because it takes pointers and numbers from all of these.
bool TagRunner::Start(std::string& error) {
  for (const ChannelConfig& channel : config_.channels) {
    if (!StartChannel(channel, error)) return false;
  }
  for (const TagConfig& tag : config_.tags) values_[tag.name] = TagValue{};
  MakePlaces();
  return true;
}

// Sets the port up before opening it, then starts the channel and then its units. A driver refusal
// ends the start with a message, except for the off-line code, which puts the unit on the unbound
// list for Scan to try again.
bool TagRunner::StartChannel(const ChannelConfig& channel, std::string& error) {
  host_.ConfigurePort(channel.port, channel.settings);
  int32_t driverError = 0;
  int16_t unitCount = static_cast<int16_t>(channel.units.size() + 1);
  int number = host_.OpenChannel(channel.port, unitCount, driverError);
  if (number < 0) {
    const std::string reason = host_.LastOpenError().empty() ? DriverErrorText(driverError) : host_.LastOpenError();
    error = "channel " + channel.name + ", port '" + channel.port + "': " + reason;
    return false;
  }
  // Recorded before the channel is initialised and its units bound, so that ChannelNumber already
  // answers for the name during those steps.
  channelNumbers_[channel.name] = number;
  int32_t initError = host_.InitChannel(number);
  if (initError != 0) {
    error = "channel " + channel.name + ": the driver could not start it: " + DriverErrorText(initError);
    return false;
  }
  for (const std::string& unit : channel.units) {
    const std::string key = channel.name + "/" + unit;
    // A fresh record puts the count of starts back to 0; BindUnit then makes it 1. It has to exist
    // before BindUnit runs, which adds to it.
    units_[key] = UnitStatus{channel.name, unit};
    if (!BindUnit(number, channel.name, unit)) {
      // During the channel's start-up off-line time the driver refuses units; bind them later.
      if (unitInit_[key] == kStartupOffLine) {
        unbound_.push_back({number, channel.name, unit});
        continue;
      }
      error = "channel " + channel.name + ": unit '" + unit + "' refused";
      return false;
    }
  }
  return true;
}

// Keeps pointers to map entries, which stay put in a std::map while others are added. It has to
// run after values_ and units_ are filled, and again after an entry is erased or tags move. A tag
// whose unit is not in units_ gets null, and Scan passes it over.
void TagRunner::MakePlaces() {
  timingKeys_ = TimingKeys{TimingKey("ResponseTimeout"), TimingKey("RequestGap"), TimingKey("IdlePollPeriod")};
  valueOf_.clear();
  unitOf_.clear();
  channelOf_.clear();
  for (size_t place = 0; place < config_.tags.size(); ++place) {
    const TagConfig& tag = config_.tags[place];
    valueOf_.push_back(&values_[tag.name]);
    const auto unit = units_.find(unitKeys_[place]);
    unitOf_.push_back(unit == units_.end() ? nullptr : &unit->second);
    channelOf_.push_back(ChannelNumber(tag.channel));
  }
}

// Before a start has made the places, no tag has a unit (nor a value, nor a channel).
const UnitStatus* TagRunner::UnitAt(size_t place) const { return place < unitOf_.size() ? unitOf_[place] : nullptr; }

int TagRunner::ChannelAt(size_t place) const { return place < channelOf_.size() ? channelOf_[place] : -1; }

// Issues one start-up for a unit, whether its first or a later one. Success means the driver took
// the request; the unit is on line only when the completion says so, and until then its reads wait
// and its writes are held.
bool TagRunner::BindUnit(int channel, const std::string& channelName, const std::string& unit) {
  const std::string key = channelName + "/" + unit;
  // The code, the count and the state are set before InitUnit is called, so that a completion
  // running inside the call is not overwritten afterwards. StartChannel relies on this when it
  // reads the code after a refusal.
  unitInit_[key] = -1;
  // The new number makes values read under earlier starts count as stale in QualityOf until they
  // are read again.
  ++units_[key].starts;
  SetUnitState(key, UnitState::Starting, -1);
  int index = host_.InitUnit(channel, unit, [this, key](Request& r) {
    unitInit_[key] = r.dcb.driverError;
    SetUnitState(key, r.dcb.driverError == 0 ? UnitState::OnLine : UnitState::OffLine, r.dcb.driverError);
  });
  // A refused unit gets no index, so on its first start Resolve fails for its tags and nothing is
  // sent to it.
  if (index < 0) return false;
  unitIndexes_[UnitKey(channel, unit)] = index;
  return true;
}

void TagRunner::SetUnitState(const std::string& key, UnitState state, int32_t code) {
  UnitStatus& status = units_[key];
  // Set on every report of off line, even if the state does not change, so a failed start-up puts
  // off the next try. With a retry time of 60000 ms a failure at 5000 allows the next start from
  // 65000, at the first scan after that.
  if (state == UnitState::OffLine) status.retryAtMs = host_.Loop().NowMs() + config_.unitRetryMs;
  const bool changed = status.state != state || status.lastError != code;
  status.state = state;
  status.lastError = code;
  // A unit's first start-up is not reported, since a fresh status already says Starting with code
  // -1. Its end is reported, and so is any later change of state or code.
  if (changed && onUnitState) onUnitState(status);
  // The writes are released from the loop and not here, because this often runs inside a driver
  // completion and releasing them calls the driver again.
  if (state != UnitState::Starting && !heldWrites_.empty()) Later([this] { ReleaseHeldWrites(); });
}

// Held writes of units whose start-up has ended go to the line, or fail as the start-up did.
void TagRunner::ReleaseHeldWrites() {
  // Units still starting keep their writes in this list, in the order they were made. The others
  // are sent or answered, so done is called once for each write.
  std::vector<HeldWrite> still;
  for (HeldWrite& held : heldWrites_) {
    const UnitStatus& unit = units_[held.tag->channel + "/" + held.tag->unit];
    Bound bound;
    if (unit.state == UnitState::Starting) {
      still.push_back(std::move(held));
    } else if (unit.state != UnitState::OnLine) {
      // A disabled unit has the code 0, which done would take for success, so anything that is not
      // a positive code is reported as off line.
      held.done(unit.lastError > 0 ? unit.lastError : kUnitOffLine);
    } else if (!Resolve(*held.tag, bound)) {
      held.done(kUnitOffLine);
    } else {
      Submit(*held.tag, bound, held.text, std::move(held.done));
    }
  }
  heldWrites_.swap(still);
}

// Tries the units refused during their channel's start-up again at every scan, without waiting for
// the retry time. One that is refused again stays on the list.
void TagRunner::RetryUnbound() {
  std::vector<PendingUnit> still;
  for (const PendingUnit& pending : unbound_) {
    if (!BindUnit(pending.channel, pending.channelName, pending.unit)) still.push_back(pending);
  }
  unbound_.swap(still);
}

// As the SCADA host does: a unit whose start-up failed, or that the driver took off line, is started
// again on its schedule while the other units' traffic goes on.
void TagRunner::RestartOffLineUnits() {
  // Called from Scan, so a unit due for a new start waits for the next scan. Disabled units are
  // passed over because their state is not OffLine.
  const uint64_t now = host_.Loop().NowMs();
  for (auto& [key, status] : units_) {
    if (status.state != UnitState::OffLine || now < status.retryAtMs) continue;
    const auto& unit = status;  // clang before 16 does not capture structured bindings
    const bool waitingForStartup = std::any_of(unbound_.begin(), unbound_.end(), [&](const PendingUnit& pending) {
      return pending.channelName == unit.channel && pending.unit == unit.unit;
    });
    // RetryUnbound already tries these units at every scan; starting them here as well would issue
    // two start-ups for one unit.
    if (waitingForStartup) continue;
    const int channel = ChannelNumber(status.channel);
    if (channel < 0) continue;
    BindUnit(channel, status.channel, status.unit);
  }
}

// A line that comes back may lead to units that started again meanwhile: each is started afresh,
// from a cleared record, so no word cached before the loss is shown as read after it.
void TagRunner::OnLineState(const Host::LineEvent& event) {
  // Anything but Up counts as down, and its detail is kept for ReasonOf. The units keep their
  // states meanwhile; QualityOf and Scan ask the host about the line themselves.
  if (event.state != Host::LineState::Up) {
    lineDownReasons_[event.channel] = event.detail;
    return;
  }
  lineDownReasons_.erase(event.channel);
  for (auto& [key, status] : units_) {
    // A unit taken out of service stays so until a write brings it back.
    if (ChannelNumber(status.channel) != event.channel || status.state == UnitState::Disabled) continue;
    // A unit that was bound is stopped before it is started again, which gives it the cleared
    // record. One without an index was not bound, so there is nothing to stop.
    auto bound = unitIndexes_.find(UnitKey(event.channel, status.unit));
    if (bound != unitIndexes_.end()) host_.StopUnit(event.channel, static_cast<int16_t>(bound->second));
    BindUnit(event.channel, status.channel, status.unit);
  }
}

const TagConfig* TagRunner::FindTag(const std::string& name) const {
  const auto found = tagIndexes_.find(name);
  return found == tagIndexes_.end() ? nullptr : &config_.tags[found->second];
}

// A line timing key of [QUORVANE] as the driver takes it.
std::optional<uint64_t> TagRunner::TimingKey(const char* key) const {
  const std::string* text = host_.Param(key);
  long value = 0;
  // A key that is missing, not a whole number or outside 0..QV_LINE_TIMING_MAX_MS counts as not
  // given, and the callers then fall back to the driver's information block.
  if (text == nullptr || !ParseInteger(*text, value) || value < 0 || value > QV_LINE_TIMING_MAX_MS) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The driver's information block is live, and read at every call; the keys override it.
uint64_t TagRunner::WorstExchangeMs() const {
  // The longest one exchange can hold the line: the first try and its retries, each with a full
  // time-out, then the wait before the next request. Without an information block and without keys
  // this is (2 + 1) * 2000 + 750 = 6750 ms.
  const DriverInfo* info = host_.Info();
  const TimingKeys& keys = timingKeys_;
  const uint64_t retries = info ? static_cast<uint64_t>(info->retryCount) : 2;
  const uint64_t timeout = keys.responseTimeout.value_or(info ? static_cast<uint64_t>(info->responseTimeout) : 2000);
  const uint64_t period = info ? static_cast<uint64_t>(info->requestPeriod) : 750;
  // The longer of the two waits is taken, as either may follow an exchange. A key that is not
  // given counts as the request period.
  const uint64_t wait = std::max(keys.requestGap.value_or(period), keys.idlePollPeriod.value_or(period));
  return (retries + 1) * timeout + wait;
}

// The time for one exchange that needs no retry: one time-out and the wait, 2000 + 750 = 2750 ms
// with the fallback values. It has to take its numbers from the same places as WorstExchangeMs.
uint64_t TagRunner::ExchangeMs() const {
  const DriverInfo* info = host_.Info();
  const TimingKeys& keys = timingKeys_;
  const uint64_t timeout = keys.responseTimeout.value_or(info ? static_cast<uint64_t>(info->responseTimeout) : 2000);
  const uint64_t period = info ? static_cast<uint64_t>(info->requestPeriod) : 750;
  return timeout + std::max(keys.requestGap.value_or(period), keys.idlePollPeriod.value_or(period));
}

// With a scan of 1000 ms and a longest exchange of 6750 ms, a value is due for the stale check
// 8750 ms after it was read.
uint64_t TagRunner::StaleAfterMs() const { return 2 * uint64_t{config_.scanMs} + WorstExchangeMs(); }

// Grows the table on demand and maps a negative channel to the first slot. The reference ends with
// the next call that grows the table, so it is for immediate use.
uint32_t& TagRunner::InFlight(int channel) {
  const size_t at = channel < 0 ? 0 : static_cast<size_t>(channel);
  if (at >= inFlight_.size()) inFlight_.resize(at + 1, 0);
  return inFlight_[at];
}

// Adds the request itself to those ahead of it, so it has to be called before the request is
// counted in InFlight. With 3 requests ahead, one unit starting and the fallback timings it gives
// 4 * 2750 + 6750 = 17750 ms.
uint64_t TagRunner::ReadAllowanceMs(int channel) const {
  const size_t at = channel < 0 ? 0 : static_cast<size_t>(channel);
  const uint64_t ahead = at < inFlight_.size() ? inFlight_[at] : 0;
  const uint64_t starting = at < startingOn_.size() ? startingOn_[at] : 0;
  return (ahead + 1) * ExchangeMs() + starting * WorstExchangeMs();
}

// The tests run from the widest cause to the narrowest, and the first that holds decides: the
// line, then the unit, then the last read, then its age. ReasonOf follows these answers, so a
// change of order here has to be matched there.
Quality TagRunner::QualityOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr) return Quality::Pending;
  const size_t place = PlaceOf(*tag);
  if (place >= valueOf_.size()) return Quality::Pending;  // not started
  const TagValue* value = valueOf_[place];
  const UnitStatus* unit = UnitAt(place);
  const UnitState state = unit == nullptr ? UnitState::Starting : unit->state;
  // Comes before the write-only test, so a set point on a line that is down is shown as bad too.
  if (!host_.LineUp(ChannelAt(place))) return Quality::Bad;
  if (IsWriteOnly(*tag)) return Quality::WriteOnly;
  if (state == UnitState::OffLine || state == UnitState::Disabled) return Quality::OffLine;
  // Stands between the two tests of the unit's state on purpose: a tag never read is pending while
  // its unit starts for the first time, but off line while the unit starts again after earlier
  // reads.
  if (value->reads == 0) return Quality::Pending;
  if (state == UnitState::Starting) return Quality::OffLine;
  if (value->error != 0) return Quality::Bad;
  // A value read before the unit last started (the line went, or the unit was off line) is not
  // vouched for until it is read again.
  if (value->goodStart != unit->starts) return Quality::Stale;
  if (nowMs > value->goodMs + StaleAfterMs()) {
    // Its next read may be waiting its turn on a busy line, or behind another unit's start-up: the
    // value is stale once that read has waited longer than the line's schedule gives it.
    const uint64_t issued = readIssuedMs_[place];
    // With a scan of 1000 ms and the fallback timings, a value read at 10000 is questioned after
    // 18750. If its next read went out at 11000 with an allowance of 2750, the value stays good
    // until 11000 + 2750 + 6750 = 20500. With no read out it is stale at once.
    if (issued == 0 || nowMs > issued + readAllowanceMs_[place] + WorstExchangeMs()) return Quality::Stale;
  }
  return Quality::Good;
}

// Words the answer of QualityOf, then looks again at the line, the unit and the value to tell
// apart the causes that share one quality.
std::string TagRunner::ReasonOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr || PlaceOf(*tag) >= valueOf_.size()) return "";
  const size_t place = PlaceOf(*tag);
  const TagValue& value = *valueOf_[place];
  const UnitStatus* unit = UnitAt(place);
  switch (QualityOf(name, nowMs)) {
    case Quality::Pending:
    case Quality::Good:
    case Quality::WriteOnly:
      return "";
    case Quality::OffLine:
      if (unit != nullptr && unit->state == UnitState::Disabled) return "unit disabled (a mode write)";
      if (unit != nullptr && unit->state == UnitState::Starting) return "unit starting";
      return "unit off line" +
             (unit != nullptr && unit->lastError > 0 ? ": " + DriverErrorText(unit->lastError) : std::string());
    case Quality::Bad: {
      // A line that is down outranks the last read's error, as in QualityOf. The detail is there
      // if OnLineState has been told of the loss; otherwise the text is just "line down".
      if (!host_.LineUp(ChannelAt(place))) {
        const auto reason = lineDownReasons_.find(ChannelAt(place));
        return "line down" + (reason == lineDownReasons_.end() ? std::string() : ": " + reason->second);
      }
      return DriverErrorText(value.error);
    }
    case Quality::Stale:
      if (unit != nullptr && value.goodStart != unit->starts) return "read before its unit last started";
      return "not read again in time";
  }
  return "";
}

int32_t TagRunner::ErrorOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr || PlaceOf(*tag) >= valueOf_.size()) return 0;
  const size_t place = PlaceOf(*tag);
  if (!host_.LineUp(ChannelAt(place)) && QualityOf(name, nowMs) == Quality::Bad) return kLineDownCode;
  // The -1 of a tag not yet read becomes 0, so a 0 from here does not prove that a value was read;
  // QualityOf tells the two apart.
  return std::max(valueOf_[place]->error, 0);
}

uint64_t TagRunner::AgeMs(const std::string& name, uint64_t nowMs) const {
  auto value = values_.find(name);
  return value == values_.end() ? 0 : AgeOf(value->second, nowMs);
}

// A failed read leaves goodMs alone, so the age keeps growing from the last good read. A 0 can
// mean no good read yet as well as a value just read.
uint64_t AgeOf(const TagValue& value, uint64_t nowMs) {
  if (value.goodMs == 0 || nowMs < value.goodMs) return 0;
  return nowMs - value.goodMs;
}

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::Pending:
      return "pending";
    case Quality::Good:
      return "good";
    case Quality::Stale:
      return "stale";
    case Quality::Bad:
      return "bad";
    case Quality::OffLine:
      return "off line";
    case Quality::WriteOnly:
      return "write-only";
  }
  return "?";
}

const char* UnitStateName(UnitState state) {
  switch (state) {
    case UnitState::Starting:
      return "starting";
    case UnitState::OnLine:
      return "on line";
    case UnitState::OffLine:
      return "off line";
    case UnitState::Disabled:
      return "disabled";
  }
  return "?";
}

// Finds the channel's number and the index of the unit record that carries the request, which is
// system's for a mode or message tag sent that way. It fails for a unit not bound yet, and then
// bound must not be used.
bool TagRunner::Resolve(const TagConfig& tag, Bound& bound) const {
  bound.channel = ChannelNumber(tag.channel);
  auto unit = unitIndexes_.find(UnitKey(bound.channel, ThroughSystem(tag) ? std::string("system") : tag.unit));
  if (bound.channel < 0 || unit == unitIndexes_.end()) return false;
  bound.unitIndex = unit->second;
  return true;
}

// Packs what the request is about into one number by the unit type. The unit text must be "system"
// or digits, as LoadTag stores it, because stoul throws on anything else.
uint32_t TagAddress(const TagConfig& tag) {
  // The unit's mode and messages are looked up by unit address in the address's second byte (the
  // message code of a message flag goes there, and the unit one byte up), so such a tag addresses its
  // own unit, whichever unit record carries the request.
  const uint32_t unitAddress = tag.unit == "system" ? 0u : static_cast<uint32_t>(std::stoul(tag.unit));
  switch (tag.utype) {
    case 8:
    case 48:
    case 49:
      // The two set numbers and the count take one byte each, which is why LoadTag limits them to
      // 255: sets 1 and 2 with a count of 4 give 0x010204.
      return (tag.setId1 << 16) | (tag.setId2 << 8) | tag.count;
    case kUtMode:
    case kUtSysMsg:
      return unitAddress << 8;
    case kUtSysMsgFlag:
      // Unit 3 with message code 5 gives 0x030500. The code fits its byte because LoadTag keeps it
      // within 0..31.
      return (unitAddress << 16) | (static_cast<uint32_t>(tag.word) << 8);
    default:
      // Word 10 with bit 3 gives 0x0A03. FormatValue takes the bit back out of the lowest four
      // bits of this address to show a digital tag.
      return (static_cast<uint32_t>(tag.word) << 8) | static_cast<uint32_t>(tag.bit);
  }
}

// First moves the units along, then counts those starting, then issues the reads. Units restarted
// by this very scan are therefore in the count that the pacer and the read allowances use.
void TagRunner::Scan() {
  if (!unbound_.empty()) RetryUnbound();
  RestartOffLineUnits();
  std::fill(startingOn_.begin(), startingOn_.end(), 0);
  for (const auto& [key, status] : units_) {
    // The record of system is left out of the count, so its start-up adds nothing to the time
    // given to reads.
    if (status.state != UnitState::Starting || status.unit == "system") continue;
    const int channel = ChannelNumber(status.channel);
    if (channel < 0) continue;
    if (static_cast<size_t>(channel) >= startingOn_.size()) startingOn_.resize(static_cast<size_t>(channel) + 1, 0);
    ++startingOn_[static_cast<size_t>(channel)];
  }
  // Every open channel is told, also when nothing is starting there, so that a start-up that has
  // ended does not go on affecting the pacing.
  for (const auto& [name, number] : channelNumbers_) {
    const size_t at = static_cast<size_t>(number);
    pacer_.SetStartUpUnderWay(number, at < startingOn_.size() && startingOn_[at] > 0);
  }
  for (size_t index = 0; index < config_.tags.size(); ++index) {
    const TagConfig& tag = config_.tags[index];
    // A tag has at most one read out, so a line slower than the scan rate does not pile up reads
    // of the same tag; the tag is read again at the first scan after its answer.
    if (busy_[index] || IsWriteOnly(tag)) continue;
    // Reads of a unit wait until its start-up sequence has brought it on line.
    const UnitStatus* unit = UnitAt(index);
    if (unit == nullptr || unit->state != UnitState::OnLine) continue;
    if (!host_.LineUp(ChannelAt(index))) continue;
    Bound bound;
    if (!Resolve(tag, bound)) continue;
    busy_[index] = true;
    readIssuedMs_[index] = host_.Loop().NowMs();
    // Taken before the read is counted, because ReadAllowanceMs adds one for it. It is worked out
    // once, at issue, so requests queued later do not lengthen it.
    readAllowanceMs_[index] = ReadAllowanceMs(bound.channel);
    ++InFlight(bound.channel);
    // A digital read's count says how many bits of the word the tag shows.
    const int16_t count = tag.dataType == 0 ? static_cast<int16_t>(tag.bits) : int16_t{1};
    // Copied now, as the unit may be started again before the answer comes, and the completion has
    // to know which start-up the read belonged to.
    const uint32_t start = unit->starts;
    pacer_.Queue(bound.channel, static_cast<int16_t>(bound.unitIndex), tag.utype, TagAddress(tag), tag.dataType, count,
                 [this, read = ReadOfTag{static_cast<uint32_t>(index), start}](Request& r) {
                   // The mark, the issue time and the line's count were set together at issue and
                   // are undone together on success and failure alike. If the mark stayed, the tag
                   // would not be read again; if the count stayed, every later allowance on the
                   // line would be too long.
                   busy_[read.place] = false;
                   readIssuedMs_[read.place] = 0;
                   --InFlight(ChannelAt(read.place));
                   TagValue& value = *valueOf_[read.place];  // a read is issued only once the places are made
                   value.error = r.dcb.driverError;
                   ++value.reads;
                   value.updatedMs = host_.Loop().NowMs();
                   // A failed read leaves the last good text and its times in place and changes
                   // the error, which makes the quality bad. The off-line code also takes the unit
                   // off line, but only if the unit is still on line under the start-up this read
                   // was issued in; a late answer from an earlier one must not stop it.
                   if (r.dcb.driverError == 0) {
                     value.raw = FormatValue(r);
                     ShowValue(config_.tags[read.place].engineering, value.raw, value.text, value.eng);
                     value.goodMs = value.updatedMs;
                     // The start-up at issue and not the present one: if the unit was started
                     // again meanwhile, QualityOf finds the two different and calls the value
                     // stale.
                     value.goodStart = read.unitStart;
                     value.goodWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                   } else if (const UnitStatus* unit = UnitAt(read.place);
                              r.dcb.driverError == kUnitOffLine && unit != nullptr && read.unitStart == unit->starts &&
                              unit->state == UnitState::OnLine) {
                     // A read of an earlier start-up says nothing of the one under way.
                     SetUnitState(unitKeys_[read.place], UnitState::OffLine, kUnitOffLine);
                   }
                 });
  }
}

// A false result comes with a message, and done is not called then. After true, done is called
// later with the driver's code, or with that of the start-up if the write was held and the unit
// did not come on line.
bool TagRunner::Write(const std::string& name, const std::string& text, std::function<void(int32_t)> done,
                      std::string& error) {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr) {
    error = "no tag '" + name + "'";
    return false;
  }
  // An engineering value goes to the unit as the raw value it maps to, checked as raw.
  std::string raw;
  if (!RawWriteText(*tag, text, raw, error) || !CheckRawWriteValue(*tag, raw, error)) return false;
  Bound bound;
  // Checked even for a write that will be held, so a unit that has not been bound at all refuses
  // the write at once.
  if (!Resolve(*tag, bound)) {
    error = "tag " + name + ": its unit is not bound";
    return false;
  }
  // Encoded here just to learn whether the value fits, so that the user gets an answer at once.
  // Submit encodes it again and relies on this check.
  uint8_t buffer[512] = {};
  int16_t length = 0;
  if (!EncodeValue(tag->dataType, raw, buffer, length)) {
    error = "tag " + name + ": '" + text + "' does not fit a request";
    return false;
  }
  // A start-up is a few exchanges: the write goes when it is over, not into an off-line answer.
  const UnitStatus* unit = UnitAt(PlaceOf(*tag));
  if (unit != nullptr && unit->state == UnitState::Starting && !ThroughSystem(*tag)) {
    // Holds the raw text and a pointer into config_.tags, so the tags must stay where they are
    // while a write is held. ReleaseHeldWrites sends it after the start-up.
    heldWrites_.push_back({tag, raw, std::move(done)});
    return true;
  }
  Submit(*tag, bound, raw, std::move(done));
  return true;
}

// The last step of a write, reached from Write and from ReleaseHeldWrites. It checks nothing
// itself, so the value must have passed Write and the binding must come from Resolve. The
// completion keeps a pointer to the tag, which has to stay in place until the answer comes.
void TagRunner::Submit(const TagConfig& tag, const Bound& bound, const std::string& text,
                       std::function<void(int32_t)> done) {
  uint8_t buffer[512] = {};
  int16_t length = 0;
  EncodeValue(tag.dataType, text, buffer, length);  // checked by Write
  const TagConfig* written = &tag;
  // Writes count as requests on the line too, so a read issued behind one is allowed the time the
  // write takes.
  ++InFlight(bound.channel);
  host_.Submit(bound.channel, 5, static_cast<int16_t>(bound.unitIndex), tag.utype, TagAddress(tag), tag.dataType,
               static_cast<int16_t>(tag.bits), buffer, length,
               [this, written, text, channel = bound.channel, done = std::move(done)](Request& r) {
                 --InFlight(channel);
                 // The unit's state is changed before done runs, so a caller who looks at the unit
                 // from there sees what the mode write did.
                 if (r.dcb.driverError == 0 && written->utype == kUtMode) ModeWritten(*written, text);
                 done(r.dcb.driverError);
               });
}

// A non-zero mode takes the unit out of service: it is not started again on the retry schedule. A
// mode of 0 puts it back, and its start-up brings it on line.
void TagRunner::ModeWritten(const TagConfig& tag, const std::string& text) {
  long mode = 0;
  ParseInteger(text, mode);
  // The unit the mode is for, by its own address, although the request may have travelled through
  // system's record.
  const std::string key = tag.channel + "/" + tag.unit;
  if (mode != 0) {
    // Disabled keeps the unit out of RestartOffLineUnits and OnLineState until a mode of 0 is
    // written. Its reads stop at the next scan, because Scan wants the unit on line.
    SetUnitState(key, UnitState::Disabled, 0);
    return;
  }
  // Put off to the loop because this runs inside the write's completion and BindUnit calls the
  // driver again. The key is copied, as the function has returned by then.
  Later([this, key] {
    const UnitStatus& unit = units_[key];
    // Looked at when the work runs, not when it was queued. A unit that is on line or already
    // starting needs no new start, so writing 0 to a running unit does not disturb it.
    if (unit.state != UnitState::Disabled && unit.state != UnitState::OffLine) return;
    const int channel = ChannelNumber(unit.channel);
    if (channel >= 0) BindUnit(channel, unit.channel, unit.unit);
  });
}

}  // namespace qvhost
