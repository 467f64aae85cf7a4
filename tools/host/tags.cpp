#include "tags.h"

#include "driver_errors.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
constexpr UnitTypeName kUnitTypes[] = {
    {"integerevent", 0}, {"digitalevent", 1}, {"realevent", 2}, {"integer", 4},   {"digital", 5},
    {"real", 6},         {"ipar", 8},         {"isa", 16},      {"isd", 17},      {"rsa", 32},
    {"rsd", 33},         {"iparlist", 48},    {"rparlist", 49}, {"mode", 64},     {"sysmsg", 128},
    {"sysmsgd", 129},    {"setp", 256},       {"program", 512}, {"online", 768},
};

bool ParseNumber(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return end && *end == '\0';
}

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

bool IntKey(const std::map<std::string, IniValue>& values, const char* key, long low, long high, long& out,
            const std::string& where, std::string& error) {
  // Keys are matched ignoring case, like the driver's keys in the host's store.
  auto found = std::find_if(values.begin(), values.end(),
                            [key](const auto& entry) { return strcasecmp(entry.first.c_str(), key) == 0; });
  if (found == values.end()) return true;
  if (!ParseNumber(found->second.text, out) || out < low || out > high) {
    error = where + ": " + key + " = '" + found->second.text + "' is not a number from " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
  }
  return true;
}

std::string UnitKey(int channel, const std::string& unit) { return std::to_string(channel) + "/" + unit; }

}  // namespace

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
  size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  const bool hex = text.size() > digits + 2 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X');
  const size_t first = hex ? digits + 2 : digits;
  if (first >= text.size()) return false;
  for (size_t i = first; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  errno = 0;
  const long magnitude = std::strtol(text.c_str() + first, nullptr, hex ? 16 : 10);
  if (errno == ERANGE) return false;
  value = text[0] == '-' ? -magnitude : magnitude;
  return true;
}

// A real as a user types it; false for text that is not a number.
bool ParseReal(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

bool FitsSingle(double value) { return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max(); }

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

struct WriteRule {
  WriteShape shape = WriteShape::ReadOnly;
  long low = 0, high = 0;  // integers, and the elements of lists and groups
  uint32_t count = 0;      // elements of lists and groups
  std::string why;         // why a read-only tag cannot be written
};

constexpr int32_t kUtSetPoint = 256, kUtProgram = 512;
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
      if (tag.utype == 64) return {WriteShape::Integer, 0, 65535, 0, ""};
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
    case WriteShape::ReadOnly: return rule.why;
    case WriteShape::Integer:
      if (tag.dataType == 0 && rule.high == 1) return "0 or 1";
      return "an integer " + Range(rule.low, rule.high);
    case WriteShape::Real: return "a finite real within single precision";
    case WriteShape::DecimalGroups:
      return Plural(rule.count, "group", "groups") + " of three digits 000..255";
    case WriteShape::IntegerList:
      return Plural(rule.count, "integer", "integers") + " " + Range(rule.low, rule.high) + " separated by ';'";
    case WriteShape::RealList: return Plural(rule.count, "real", "reals") + " separated by ';'";
    case WriteShape::Selection: return "unit.set1.set2.index, unit 1..254, the others 0..255";
    case WriteShape::Program: return "three-digit groups: unit, count n 0..34, code, n bytes 000..255";
  }
  return "";
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Checks one element of a list; empty when good, else what is wrong with it.
std::string CheckElement(const std::string& item, bool real, long low, long high, bool decimalComma = false) {
  if (real) {
    double value = 0;
    std::string typed = item;
    // In lists the driver takes a decimal comma too.
    if (decimalComma) std::replace(typed.begin(), typed.end(), ',', '.');
    if (!ParseReal(typed, value)) return Quoted(item) + " is not a number";
    if (!FitsSingle(value)) return Quoted(item) + " is out of range";
    return "";
  }
  long value = 0;
  if (!ParseInteger(item, value)) return Quoted(item) + " is not a number";
  if (value < low || value > high) return Quoted(item) + " is out of range";
  return "";
}

// Checks the elements of a list or run of groups; empty when good.
std::string CheckElements(const std::vector<std::string>& items, uint32_t needed, const char* noun, bool real,
                          long low, long high) {
  if (items.size() != needed) {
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
    case WriteShape::ReadOnly: return "cannot be written";
    case WriteShape::Integer: return CheckElement(text, false, rule.low, rule.high);
    case WriteShape::Real: return CheckElement(text, true, 0, 0);
    case WriteShape::IntegerList:
    case WriteShape::RealList: {
      std::vector<std::string> items = SplitOn(text, ';');
      if (items.size() > 1 && items.back().empty()) items.pop_back();  // a list as it is read back
      return CheckElements(items, rule.count, "elements", rule.shape == WriteShape::RealList, rule.low, rule.high);
    }
    case WriteShape::DecimalGroups:
      if (!IsGroupText(text)) return Quoted(text) + " is not a run of three-digit groups";
      return CheckElements(Groups(text), rule.count, "groups", false, rule.low, rule.high);
    case WriteShape::Selection: {
      const std::vector<std::string> items = SplitOn(text, '.');
      std::string wrong = CheckElements(items, 4, "numbers", false, 0, 255);
      if (wrong.empty()) wrong = CheckElement(items[0], false, 1, 254).empty() ? "" : "unit " + Quoted(items[0]) + " is out of range";
      return wrong;
    }
    case WriteShape::Program: {
      if (!IsGroupText(text) || text.size() < 9) return Quoted(text) + " is not a run of at least three three-digit groups";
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

}  // namespace

std::string WriteFormat(const TagConfig& tag) {
  const WriteRule rule = RuleFor(tag);
  return rule.shape == WriteShape::ReadOnly ? "" : RuleText(tag, rule);
}

bool CheckWriteValue(const TagConfig& tag, const std::string& text, std::string& error) {
  const WriteRule rule = RuleFor(tag);
  const std::string what = "tag " + tag.name + " (" + UnitTypeText(tag.utype) + ", " + RuleText(tag, rule) + ")";
  const bool needsSystem = tag.utype == 17 || tag.utype == 33 || tag.utype == kUtSetPoint || tag.utype == kUtProgram;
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
    auto port = values.find("port");
    if (section.rfind("channel:", 0) == 0 && port != values.end()) {
      ports.push_back({section, port->second.text, port->second.line});
    }
  }
  std::sort(ports.begin(), ports.end(), [](const ChannelPort& a, const ChannelPort& b) { return a.line < b.line; });
  for (size_t later = 1; later < ports.size(); ++later) {
    for (size_t earlier = 0; earlier < later; ++earlier) {
      if (!SameDevice(ports[earlier].port, ports[later].port)) continue;
      error = path + ":" + std::to_string(ports[later].line) + ": [" + ports[later].section + "]: port '" +
              ports[later].port + "' is already the port of [" + ports[earlier].section + "]";
      return false;
    }
  }
  return true;
}

}  // namespace

bool LoadConfig(const std::string& path, Config& config, std::string& error) {
  IniSections sections;
  if (!ReadIni(path, sections, error)) return false;
  if (!CheckDevicesUsedOnce(path, sections, error)) return false;
  for (const auto& [section, values] : sections) {
    if (strcasecmp(section.c_str(), "QUORVANE") == 0) {
      long scan = config.scanMs;
      if (!IntKey(values, "ScanRate", 50, 3600000, scan, "[QUORVANE]", error)) return false;
      config.scanMs = static_cast<uint32_t>(scan);
      long retry = config.unitRetryMs;
      if (!IntKey(values, "UnitRetryTime", 1000, 86400000, retry, "[QUORVANE]", error)) return false;
      config.unitRetryMs = static_cast<uint32_t>(retry);
      continue;
    }
    const std::string where = "[" + section + "]";
    if (section.rfind("channel:", 0) == 0) {
      ChannelConfig channel;
      channel.name = section.substr(8);
      for (const auto& [key, entry] : values) {
        const std::string& value = entry.text;
        if (key == "port") {
          channel.port = value;
        } else if (key == "baud") {
          long baud = 0;
          unsigned speed = 0;
          if (!ParseNumber(value, baud) || !BaudConstant(static_cast<uint32_t>(baud), speed)) {
            error = where + ": baud = '" + value + "' is not a supported line speed";
            return false;
          }
          channel.settings.baud = static_cast<uint32_t>(baud);
        } else if (key == "echo") {
          channel.settings.dropEcho = value == "1" || strcasecmp(value.c_str(), "yes") == 0;
        } else if (key == "units") {
          channel.units = SplitList(value);
        } else {
          error = where + ": unknown key '" + key + "'";
          return false;
        }
      }
      if (channel.port.empty()) {
        error = where + ": no port";
        return false;
      }
      config.channels.push_back(channel);
    } else if (section.rfind("tag:", 0) == 0) {
      TagConfig tag;
      tag.name = section.substr(4);
      static const char* const kKnown[] = {"channel", "unit", "type", "word", "bit", "bits", "datatype", "set1", "set2", "count"};
      for (const auto& [key, value] : values) {
        bool known = false;
        for (const char* name : kKnown) known = known || key == name;
        if (!known) {
          error = where + ": unknown key '" + key + "'";
          return false;
        }
      }
      auto get = [&](const char* key) {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second.text;
      };
      tag.channel = get("channel");
      tag.unit = get("unit");
      if (tag.channel.empty() || tag.unit.empty()) {
        error = where + ": a tag needs channel and unit";
        return false;
      }
      if (!get("type").empty()) {
        tag.utype = UnitTypeByName(get("type"));
        if (tag.utype < 0) {
          error = where + ": unknown type '" + get("type") + "'";
          return false;
        }
      }
      tag.dataType = DefaultDataType(tag.utype);
      long number = 0;
      if (!IntKey(values, "word", 0, 249, number = 0, where, error)) return false;
      tag.word = static_cast<int>(number);
      number = 0;
      if (!IntKey(values, "bit", 0, 15, number, where, error)) return false;
      tag.bit = static_cast<int>(number);
      number = 1;
      if (!IntKey(values, "bits", 1, 16, number, where, error)) return false;
      tag.bits = static_cast<int>(number);
      number = tag.dataType;
      if (!IntKey(values, "datatype", 0, 7, number, where, error)) return false;
      tag.dataType = static_cast<int8_t>(number);
      long set1 = 0, set2 = 0, count = 0;
      if (!IntKey(values, "set1", 0, 255, set1, where, error) || !IntKey(values, "set2", 0, 255, set2, where, error) ||
          !IntKey(values, "count", 0, 255, count, where, error))
        return false;
      tag.setId1 = static_cast<uint32_t>(set1);
      tag.setId2 = static_cast<uint32_t>(set2);
      tag.count = static_cast<uint32_t>(count);
      config.tags.push_back(tag);
    }
  }
  for (const TagConfig& tag : config.tags) {
    bool found = false;
    for (const ChannelConfig& channel : config.channels) found = found || channel.name == tag.channel;
    if (!found) {
      error = "[tag:" + tag.name + "]: no channel '" + tag.channel + "'";
      return false;
    }
  }
  return true;
}

std::string FormatValue(const Request& request) {
  const Dcb& dcb = request.dcb;
  const uint8_t* b = request.buffer;
  char text[64];
  if (dcb.utype == 128) {
    // A queued system message: host bytes 3..0 hold the entry's count byte, code and two bytes.
    if (b[3] == 0) return "none";
    std::snprintf(text, sizeof text, "code %u (%u %u)", b[2], b[1], b[0]);
    return text;
  }
  switch (dcb.dataType) {
    case 0:
    case 1: {
      const uint16_t raw = static_cast<uint16_t>(b[0] | (b[1] << 8));
      if (dcb.utype == 64 || dcb.utype == 768 || dcb.utype == 129) {
        std::snprintf(text, sizeof text, "%u", raw);
      } else {
        std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(raw));
      }
      return text;
    }
    case 2: {
      float value;
      std::memcpy(&value, b, sizeof value);
      std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
      return text;
    }
    case 7:
      return std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), sizeof request.buffer));
    default:
      return "";
  }
}

bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length) {
  if (dataType == 7) {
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
  if (!ParseInteger(text, value) || value < -32768 || value > 65535) return false;
  buffer[0] = static_cast<uint8_t>(value & 0xFF);
  buffer[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  length = 2;
  return true;
}

TagRunner::TagRunner(Host& host, Config config) : host_(host), config_(std::move(config)) {}

int TagRunner::ChannelNumber(const std::string& name) const {
  auto found = channelNumbers_.find(name);
  return found == channelNumbers_.end() ? -1 : found->second;
}

bool TagRunner::Start(std::string& error) {
  for (const ChannelConfig& channel : config_.channels) {
    host_.ConfigurePort(channel.port, channel.settings);
    int32_t driverError = 0;
    int16_t unitCount = static_cast<int16_t>(channel.units.size() + 1);
    int number = host_.OpenChannel(channel.port, unitCount, driverError);
    if (number < 0) {
      const std::string reason = host_.LastOpenError().empty() ? DriverErrorText(driverError) : host_.LastOpenError();
      error = "channel " + channel.name + ", port '" + channel.port + "': " + reason;
      return false;
    }
    channelNumbers_[channel.name] = number;
    int32_t initError = host_.InitChannel(number);
    if (initError != 0) {
      error = "channel " + channel.name + ": the driver could not start it: " + DriverErrorText(initError);
      return false;
    }
    for (const std::string& unit : channel.units) {
      const std::string key = channel.name + "/" + unit;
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
  }
  for (const TagConfig& tag : config_.tags) values_[tag.name] = TagValue{};
  return true;
}

bool TagRunner::BindUnit(int channel, const std::string& channelName, const std::string& unit) {
  const std::string key = channelName + "/" + unit;
  unitInit_[key] = -1;
  ++units_[key].starts;
  SetUnitState(key, UnitState::Starting, -1);
  int index = host_.InitUnit(channel, unit, [this, key](Request& r) {
    unitInit_[key] = r.dcb.driverError;
    SetUnitState(key, r.dcb.driverError == 0 ? UnitState::OnLine : UnitState::OffLine, r.dcb.driverError);
  });
  if (index < 0) return false;
  unitIndexes_[UnitKey(channel, unit)] = index;
  return true;
}

void TagRunner::SetUnitState(const std::string& key, UnitState state, int32_t code) {
  UnitStatus& status = units_[key];
  if (state == UnitState::OffLine) status.retryAtMs = host_.Loop().NowMs() + config_.unitRetryMs;
  const bool changed = status.state != state || status.lastError != code;
  status.state = state;
  status.lastError = code;
  if (changed && onUnitState) onUnitState(status);
}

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
  const uint64_t now = host_.Loop().NowMs();
  for (auto& [key, status] : units_) {
    if (status.state != UnitState::OffLine || now < status.retryAtMs) continue;
    const bool waitingForStartup = std::any_of(unbound_.begin(), unbound_.end(), [&](const PendingUnit& pending) {
      return pending.channelName == status.channel && pending.unit == status.unit;
    });
    if (waitingForStartup) continue;
    const int channel = ChannelNumber(status.channel);
    if (channel < 0) continue;
    BindUnit(channel, status.channel, status.unit);
  }
}

// A line that comes back may lead to units that started again meanwhile: each is started afresh,
// from a cleared record, so no word cached before the loss is shown as read after it.
void TagRunner::OnLineState(const Host::LineEvent& event) {
  if (event.state != Host::LineState::Up) return;
  for (auto& [key, status] : units_) {
    if (ChannelNumber(status.channel) != event.channel) continue;
    auto bound = unitIndexes_.find(UnitKey(event.channel, status.unit));
    if (bound != unitIndexes_.end()) host_.StopUnit(event.channel, static_cast<int16_t>(bound->second));
    BindUnit(event.channel, status.channel, status.unit);
  }
}

const TagConfig* TagRunner::FindTag(const std::string& name) const {
  for (const TagConfig& tag : config_.tags) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

uint64_t TagRunner::StaleAfterMs() const {
  const DriverInfo* info = host_.Info();
  const uint64_t retries = info ? static_cast<uint64_t>(info->retryCount) : 2;
  const uint64_t timeout = info ? static_cast<uint64_t>(info->responseTimeout) : 2000;
  const uint64_t period = info ? static_cast<uint64_t>(info->requestPeriod) : 750;
  return 2 * uint64_t{config_.scanMs} + (retries + 1) * timeout + period;
}

Quality TagRunner::QualityOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  auto value = values_.find(name);
  if (tag == nullptr || value == values_.end()) return Quality::Pending;
  auto unit = units_.find(tag->channel + "/" + tag->unit);
  const UnitState state = unit == units_.end() ? UnitState::Starting : unit->second.state;
  if (!host_.LineUp(ChannelNumber(tag->channel))) return Quality::Bad;
  if (state == UnitState::OffLine) return Quality::OffLine;
  if (value->second.reads == 0) return Quality::Pending;
  if (state == UnitState::Starting) return Quality::OffLine;
  if (value->second.error != 0) return Quality::Bad;
  if (nowMs > value->second.goodMs + StaleAfterMs()) return Quality::Stale;
  return Quality::Good;
}

uint64_t TagRunner::AgeMs(const std::string& name, uint64_t nowMs) const {
  auto value = values_.find(name);
  if (value == values_.end() || value->second.goodMs == 0 || nowMs < value->second.goodMs) return 0;
  return nowMs - value->second.goodMs;
}

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::Pending: return "pending";
    case Quality::Good: return "good";
    case Quality::Stale: return "stale";
    case Quality::Bad: return "bad";
    case Quality::OffLine: return "off line";
  }
  return "?";
}

const char* UnitStateName(UnitState state) {
  switch (state) {
    case UnitState::Starting: return "starting";
    case UnitState::OnLine: return "on line";
    case UnitState::OffLine: return "off line";
  }
  return "?";
}

bool TagRunner::Resolve(const TagConfig& tag, Bound& bound) const {
  bound.channel = ChannelNumber(tag.channel);
  auto unit = unitIndexes_.find(UnitKey(bound.channel, tag.unit));
  if (bound.channel < 0 || unit == unitIndexes_.end()) return false;
  bound.unitIndex = unit->second;
  return true;
}

uint32_t TagAddress(const TagConfig& tag) {
  switch (tag.utype) {
    case 8:
    case 48:
    case 49:
      return (tag.setId1 << 16) | (tag.setId2 << 8) | tag.count;
    default:
      return (static_cast<uint32_t>(tag.word) << 8) | static_cast<uint32_t>(tag.bit);
  }
}

void TagRunner::Scan() {
  if (!unbound_.empty()) RetryUnbound();
  RestartOffLineUnits();
  for (const TagConfig& tag : config_.tags) {
    if (busy_[tag.name]) continue;
    // Reads of a unit wait until its start-up sequence has brought it on line.
    const std::string unitKey = tag.channel + "/" + tag.unit;
    auto unit = units_.find(unitKey);
    if (unit == units_.end() || unit->second.state != UnitState::OnLine) continue;
    if (!host_.LineUp(ChannelNumber(tag.channel))) continue;
    Bound bound;
    if (!Resolve(tag, bound)) continue;
    busy_[tag.name] = true;
    host_.Submit(bound.channel, 4, static_cast<int16_t>(bound.unitIndex), tag.utype, TagAddress(tag), tag.dataType, 1,
                 nullptr, 0, [this, name = tag.name, unitKey](Request& r) {
                   busy_[name] = false;
                   TagValue& value = values_[name];
                   value.error = r.dcb.driverError;
                   ++value.reads;
                   value.updatedMs = host_.Loop().NowMs();
                   if (r.dcb.driverError == 0) {
                     value.text = FormatValue(r);
                     value.goodMs = value.updatedMs;
                     value.goodWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                   } else if (r.dcb.driverError == kUnitOffLine) {
                     SetUnitState(unitKey, UnitState::OffLine, kUnitOffLine);
                   }
                 });
  }
}

bool TagRunner::Write(const std::string& name, const std::string& text, std::function<void(int32_t)> done,
                      std::string& error) {
  for (const TagConfig& tag : config_.tags) {
    if (tag.name != name) continue;
    if (!CheckWriteValue(tag, text, error)) return false;
    Bound bound;
    if (!Resolve(tag, bound)) {
      error = "tag " + name + ": its unit is not bound";
      return false;
    }
    uint8_t buffer[512] = {};
    int16_t length = 0;
    if (!EncodeValue(tag.dataType, text, buffer, length)) {
      error = "tag " + name + ": '" + text + "' does not fit a request";
      return false;
    }
    host_.Submit(bound.channel, 5, static_cast<int16_t>(bound.unitIndex), tag.utype, TagAddress(tag), tag.dataType,
                 static_cast<int16_t>(tag.bits), buffer, length,
                 [done](Request& r) { done(r.dcb.driverError); });
    return true;
  }
  error = "no tag '" + name + "'";
  return false;
}

}  // namespace qvhost
