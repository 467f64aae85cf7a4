/*
 * Turns the keys of one channel or tag section into a ChannelConfig or TagConfig, appends it to
 * Config, and checks the results against each other. Each section passes through a chain of small
 * readers that stops at the first failure, with the located message in error and nothing appended.
 * Units are brought to one spelling on the way in, so the later checks can compare them as plain
 * strings. CheckTagsAgainstChannels needs the channels and tags loaded first, with the line
 * numbers LoadTagSection leaves in TagLines; CheckDevicesUsedOnce works from the raw sections
 * instead.
 */
#include "config_sections.h"

#include <strings.h>

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "ports.h"
#include "quorvane/driver_codes.h"
#include "tag_placement.h"
#include "typed_text.h"
#include "unit_types.h"
#include "utf8_text.h"

namespace qvhost {
namespace {

constexpr int32_t kUtMode = QV_UT_MODE, kUtSysMsg = QV_UT_SYSMSG, kUtSysMsgFlag = QV_UT_SYSMSGD;
constexpr long kLastWord = 249;    // the highest word index a tag can name
constexpr long kSysMsgCodes = 32;  // message codes a unit's flags are kept for

// Blank items are dropped, not reported: "1, ,system," gives "1" and "system", and an empty text
// gives an empty list.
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

// "system", or a unit address 1 to 254 written plainly; empty for anything else.
std::string UnitText(const std::string& text) {
  // Whatever case was typed, the same lower-case word comes back, because ReadUnits and
  // CheckTagsAgainstChannels compare units exactly.
  if (strcasecmp(text.c_str(), "system") == 0) return "system";
  long address = 0;
  if (!ParseInteger(text, address) || address < 1 || address > 254) return "";
  return std::to_string(address);
}

// What is wrong with a tcp:HOST:PORT port name, or empty (also for a device path).
std::string TcpPortProblem(const std::string& port) {
  if (strncasecmp(port.c_str(), "tcp:", 4) != 0) return "";
  const std::string hostPort = port.substr(4);
  // The last colon parts host from port, so a host may hold colons itself: "tcp:::1:502" gives
  // host "::1" and port "502". A colon at 0 means the host is empty.
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) return "a TCP port is named tcp:HOST:PORT";
  long number = 0;
  const std::string service = hostPort.substr(colon + 1);
  // Checked before parsing so that a sign, a space or an empty port is refused here. "65536"
  // passes this test and is caught by the range below.
  const bool digits = !service.empty() && service.size() <= 5 &&
                      std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !ParseInteger(service, number) || number < 1 || number > 65535) {
    return "the TCP port '" + service + "' is not a number from 1 to 65535";
  }
  return "";
}

// The channel's keys are read in the order of their names, so that a section with two mistakes is
// always told the same one.
bool ReadBaud(const SectionKeys& keys, ChannelConfig& channel, std::string& error) {
  if (!keys.Has("baud")) return true;
  const std::string value = keys.Text("baud");
  long baud = 0;
  unsigned speed = 0;
  // The sign is tested before the cast, which would turn a negative number into a large unsigned
  // one. speed is thrown away: the call only tells whether the rate has a constant.
  if (!ParseInteger(value, baud) || baud < 0 || !BaudConstant(static_cast<uint32_t>(baud), speed)) {
    error = keys.Where("baud") + "baud = '" + value + "' is not a supported line speed";
    return false;
  }
  channel.settings.baud = static_cast<uint32_t>(baud);
  return true;
}

// The answer goes straight into dropEcho; a missing key leaves the ChannelConfig default.
bool ReadEcho(const SectionKeys& keys, ChannelConfig& channel, std::string& error) {
  if (!keys.Has("echo") || ReadYesNo(keys.Text("echo"), channel.settings.dropEcho)) return true;
  error = keys.Where("echo") + NotYesNo("echo", keys.Text("echo"));
  return false;
}

// A missing key passes here and is refused by LoadChannelSection, once the other keys have been
// read.
bool ReadPort(const SectionKeys& keys, ChannelConfig& channel, std::string& error) {
  if (!keys.Has("port")) return true;
  channel.port = keys.Text("port");
  const std::string wrong = TcpPortProblem(channel.port);
  if (wrong.empty()) return true;
  error = keys.Where("port") + "port = '" + channel.port + "': " + wrong;
  return false;
}

// A missing or empty list passes and leaves the channel without units, so a tag naming this
// channel is then refused by CheckTagsAgainstChannels.
bool ReadUnits(const SectionKeys& keys, ChannelConfig& channel, std::string& error) {
  for (const std::string& unit : SplitList(keys.Text("units"))) {
    const std::string normal = UnitText(unit);
    if (normal.empty()) {
      error = keys.Where("units") + "units: '" + unit + "' is not system or a unit address 1 to 254";
      return false;
    }
    // The normal form is compared, so "System, system" counts as a repeat, while the message
    // quotes the unit as it was typed.
    if (std::find(channel.units.begin(), channel.units.end(), normal) != channel.units.end()) {
      error = keys.Where("units") + "units: '" + unit + "' is listed twice";
      return false;
    }
    channel.units.push_back(normal);
  }
  return true;
}

// The section name must start with the four characters of "tag:", which the caller has to have
// matched: substr throws on a shorter name.
bool ReadTagName(const SectionKeys& keys, TagConfig& tag, std::string& error) {
  tag.name = keys.Section().substr(4);
  if (!PrintableUtf8(tag.name)) {
    // Built from At and VisibleText because Where would put the name's raw bytes into the message.
    error = keys.At(keys.Line()) + "[" + VisibleText(keys.Section()) +
            "]: a tag name must be UTF-8 without control characters";
    return false;
  }
  const std::vector<std::string>& reserved = ReservedTagNames();
  if (std::find(reserved.begin(), reserved.end(), tag.name) != reserved.end()) {
    error = keys.Where() + "the name '" + tag.name + "' is taken by the gateway's topic tree (a unit's " + tag.name +
            " topic): choose another";
    return false;
  }
  return true;
}

bool ReadTagUnit(const SectionKeys& keys, TagConfig& tag, std::string& error) {
  tag.channel = keys.Text("channel");
  tag.unit = keys.Text("unit");
  // Text gives an empty string both for a missing key and for one without a value, so either is
  // refused, at the section's line.
  if (tag.channel.empty() || tag.unit.empty()) {
    error = keys.Where() + "a tag needs channel and unit";
    return false;
  }
  const std::string unit = UnitText(tag.unit);
  if (unit.empty()) {
    error = keys.Where("unit") + "unit '" + tag.unit + "' is not system or a unit address 1 to 254";
    return false;
  }
  tag.unit = unit;
  return true;
}

// Has to run before ReadTagWord, which takes its word limit from utype and its default data type
// from dataType. Without a type key, utype keeps the TagConfig default.
bool ReadTagType(const SectionKeys& keys, TagConfig& tag, std::string& error) {
  const std::string type = keys.Text("type");
  if (!type.empty()) {
    tag.utype = UnitTypeByName(type);
    if (tag.utype < 0) {
      error = keys.Where("type") + "unknown type '" + type + "'";
      return false;
    }
  }
  tag.dataType = DefaultDataType(tag.utype);
  return true;
}

// Where in the unit the tag reads: its word, bits and data type.
bool ReadTagWord(const SectionKeys& keys, TagConfig& tag, std::string& error) {
  // Int leaves number alone when the key is missing, so number is set to the default before each
  // call: word 0, bit 0, bits 1, and the type's own data type.
  long number = 0;
  if (!keys.Int("word", 0, kLastWord, number, error)) return false;
  tag.word = static_cast<int>(number);
  // A second, tighter limit for this one type: word 40 is fine for other tags but refused here,
  // where 31 is the highest.
  if (tag.utype == kUtSysMsgFlag && number >= kSysMsgCodes) {
    error = keys.Where("word") + "word is the message code of a sysmsgd tag, 0 to " + std::to_string(kSysMsgCodes - 1);
    return false;
  }
  number = 0;
  if (!keys.Int("bit", 0, 15, number, error)) return false;
  tag.bit = static_cast<int>(number);
  number = 1;
  if (!keys.Int("bits", 1, 16, number, error)) return false;
  tag.bits = static_cast<int>(number);
  number = tag.dataType;
  if (!keys.Int("datatype", 0, 7, number, error)) return false;
  tag.dataType = static_cast<int8_t>(number);
  return true;
}

// The parameter block a parameter tag names.
bool ReadTagBlock(const SectionKeys& keys, TagConfig& tag, std::string& error) {
  // Missing keys become 0, the same as a typed 0; CheckPlacement asks Has to tell the two apart.
  long set1 = 0, set2 = 0, count = 0;
  if (!keys.Int("set1", 0, 255, set1, error) || !keys.Int("set2", 0, 255, set2, error) ||
      !keys.Int("count", 0, 255, count, error))
    return false;
  tag.setId1 = static_cast<uint32_t>(set1);
  tag.setId2 = static_cast<uint32_t>(set2);
  tag.count = static_cast<uint32_t>(count);
  return true;
}

// blamed comes back as the key at fault, which puts the message on that key's line; when it stays
// null the section's line is used.
bool CheckPlacement(const SectionKeys& keys, const TagConfig& tag, std::string& error) {
  const char* blamed = nullptr;
  const std::string misplaced =
      TagPlacementProblem(tag, {keys.Has("set1"), keys.Has("set2"), keys.Has("count")}, blamed);
  if (misplaced.empty()) return true;
  error = (blamed == nullptr ? keys.Where() : keys.Where(blamed)) + misplaced;
  return false;
}

// OnlyKnown refuses a key that is not in this list, so a key newly read by LoadTagSection must be
// added here too. The list is built once, on the first call.
const std::vector<std::string>& TagKeyNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> known = {"channel",  "unit", "type", "word",  "bit",     "bits",
                                      "datatype", "set1", "set2", "count", "writable"};
    known.insert(known.end(), EngineeringKeyNames().begin(), EngineeringKeyNames().end());
    return known;
  }();
  return names;
}

}  // namespace

// The name must start with "channel:", whose eight characters are cut off below. Unknown keys are
// refused before any value is read.
bool LoadChannelSection(const SectionKeys& keys, Config& config, std::string& error) {
  if (!keys.OnlyKnown({"port", "baud", "echo", "units"}, error)) return false;
  ChannelConfig channel;
  channel.name = keys.Section().substr(8);
  if (!PrintableUtf8(channel.name)) {
    error = keys.At(keys.Line()) + "[" + VisibleText(keys.Section()) +
            "]: a channel name must be UTF-8 without control characters";
    return false;
  }
  if (!ReadBaud(keys, channel, error) || !ReadEcho(keys, channel, error) || !ReadPort(keys, channel, error) ||
      !ReadUnits(keys, channel, error))
    return false;
  // Catches both a missing port key and one with an empty value, which TcpPortProblem lets through
  // as not being a TCP name.
  if (channel.port.empty()) {
    error = keys.Where() + "no port";
    return false;
  }
  config.channels.push_back(channel);
  return true;
}

bool LoadTagSection(const SectionKeys& keys, Config& config, TagLines& tagLines, std::string& error) {
  TagConfig tag;
  const auto whereKey = [&keys](const char* key) { return keys.Where(key); };
  // The order matters: ReadTagType sets the utype that ReadTagWord and LoadEngineeringKeys use,
  // and CheckPlacement judges the tag once its fields are filled in.
  if (!keys.OnlyKnown(TagKeyNames(), error) || !ReadTagName(keys, tag, error) || !ReadTagUnit(keys, tag, error) ||
      !ReadTagType(keys, tag, error) || !keys.YesNo("writable", tag.writable, error) ||
      !ReadTagWord(keys, tag, error) || !ReadTagBlock(keys, tag, error) ||
      !LoadEngineeringKeys(keys.Keys(), tag.utype, whereKey, tag.engineering, error) ||
      !CheckPlacement(keys, tag, error))
    return false;
  config.tags.push_back(tag);
  // ReadTagUnit has made sure both keys are present, so these are the lines of the keys
  // themselves, not the section's.
  tagLines[tag.name] = {keys.LineOf("channel"), keys.LineOf("unit")};
  return true;
}

bool CheckDevicesUsedOnce(const std::string& path, const IniSections& sections, std::string& error) {
  struct ChannelPort {
    std::string section;
    std::string port;
    int line;
  };
  std::vector<ChannelPort> ports;
  for (const auto& [section, values] : sections) {
    // These are the raw sections, with keys as the file spells them, hence the comparison ignoring
    // case. A channel without a port is passed over here.
    auto port = std::find_if(values.begin(), values.end(),
                             [](const auto& entry) { return strcasecmp(entry.first.c_str(), "port") == 0; });
    if (strncasecmp(section.c_str(), "channel:", 8) == 0 && port != values.end()) {
      ports.push_back({section, port->second.text, port->second.line});
    }
  }
  std::sort(ports.begin(), ports.end(), [](const ChannelPort& a, const ChannelPort& b) { return a.line < b.line; });
  // Each port is looked at once and its device's keys kept, so many channels load in linear time.
  std::unordered_map<std::string, size_t> owners;
  for (size_t later = 0; later < ports.size(); ++later) {
    for (const std::string& key : DeviceKeys(ports[later].port)) {
      // emplace keeps the first owner of a key. A port may have several keys, and meeting its own
      // index again is no clash.
      const auto [owner, fresh] = owners.emplace(key, later);
      if (fresh || owner->second == later) continue;
      const ChannelPort& earlier = ports[owner->second];
      error = path + ":" + std::to_string(ports[later].line) + ": [" + ports[later].section + "]: port '" +
              ports[later].port + "' is already the port of [" + earlier.section + "]";
      return false;
    }
  }
  return true;
}

bool CheckTagsAgainstChannels(const std::string& path, const Config& config, const TagLines& tagLines,
                              std::string& error) {
  const auto At = [&path](int line) { return path + ":" + std::to_string(line) + ": "; };
  for (const TagConfig& tag : config.tags) {
    // at throws for an unknown name, so each tag in config.tags needs its TagLines entry;
    // LoadTagSection adds the two together.
    const auto lines = tagLines.at(tag.name);
    // Channel names are matched exactly, case included.
    auto channel = std::find_if(config.channels.begin(), config.channels.end(),
                                [&](const ChannelConfig& c) { return c.name == tag.channel; });
    if (channel == config.channels.end()) {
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
    // A mode tag on unit 5 passes with units "system, 5" but not with "5" alone. A tag on system
    // itself has already been found in the list above.
    if (addressedThroughSystem && tag.unit != "system" &&
        std::find(channel->units.begin(), channel->units.end(), "system") == channel->units.end()) {
      error = At(lines.second) + "[tag:" + tag.name + "]: a " + UnitTypeText(tag.utype) +
              " tag goes through unit system: add system to the units of [channel:" + channel->name + "]";
      return false;
    }
  }
  return true;
}

}  // namespace qvhost
