#include "api_json.h"

#include <charconv>
#include <cmath>

#include "driver_errors.h"
#include "report.h"

namespace qvweb {
namespace {

using qvcmd::AppendDecimal;
using qvcmd::AppendJsonEscaped;

void AppendString(std::string& out, const std::string& text) {
  out += '"';
  AppendJsonEscaped(out, text);
  out += '"';
}

void AppendTime(std::string& out, int64_t wallMs) {
  if (wallMs <= 0) {
    out += "null";
    return;
  }
  out += '"';
  qvcmd::AppendIsoTime(out, wallMs);
  out += '"';
}

template <typename Item, typename Write>
void AppendArray(std::string& out, const std::vector<Item>& items, Write write) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(items[i]);
  }
  out += ']';
}

}  // namespace

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendChannelsJson(std::string& out, const Snapshot& snapshot) {
  AppendArray(out, snapshot.channels, [&](const ChannelSnapshot& channel) {
    out += "{\"name\":";
    AppendString(out, channel.name);
    out += ",\"port\":";
    AppendString(out, channel.port);
    out += ",\"number\":";
    AppendDecimal(out, channel.number);
    out += ",\"line\":";
    out += channel.lineUp ? "\"up\"" : "\"reconnecting\"";
    out += ",\"reconnects\":";
    AppendDecimal(out, channel.reconnects);
    out += ",\"exchanges_per_second\":";
    AppendNumber(out, channel.exchangesPerSecond);
    out += ",\"errors_per_second\":";
    AppendNumber(out, channel.errorsPerSecond);
    out += ",\"statistics\":[";
    for (int i = 0; i < kStatCounters; ++i) {
      if (i) out += ',';
      out += "{\"label\":";
      AppendString(out, snapshot.statLabels ? snapshot.statLabels[i] : "");
      out += ",\"value\":";
      AppendDecimal(out, channel.stats[i]);
      out += '}';
    }
    out += "]}";
  });
}

void AppendUnitsJson(std::string& out, const Snapshot& snapshot) {
  AppendArray(out, snapshot.units, [&](const UnitSnapshot& unit) {
    out += "{\"channel\":";
    AppendString(out, unit.channel);
    out += ",\"unit\":";
    AppendString(out, unit.unit);
    out += ",\"state\":\"";
    out += qvhost::UnitStateName(unit.state);
    out += "\",\"error\":";
    const int32_t error = unit.lastError < 0 ? 0 : unit.lastError;
    AppendDecimal(out, error);
    out += ",\"error_name\":\"";
    out += qvhost::DriverErrorName(error);
    out += "\"}";
  });
}

void AppendTagsJson(std::string& out, const Snapshot& snapshot) {
  AppendArray(out, snapshot.tags, [&](const TagSnapshot& tag) {
    out += "{\"name\":";
    AppendString(out, tag.name);
    out += ",\"channel\":";
    AppendString(out, tag.channel);
    out += ",\"unit\":";
    AppendString(out, tag.unit);
    out += ",\"type\":";
    AppendString(out, tag.type);
    out += ",\"value\":";
    if (tag.quality == qvhost::Quality::Pending) {
      out += "null";
    } else {
      AppendString(out, tag.value);
    }
    out += ",\"quality\":\"";
    out += qvhost::QualityName(tag.quality);
    out += "\",\"age_ms\":";
    AppendDecimal(out, tag.ageMs);
    out += ",\"time\":";
    AppendTime(out, tag.readWallMs);
    out += ",\"error\":";
    AppendDecimal(out, tag.error);
    out += ",\"error_name\":\"";
    out += qvhost::DriverErrorName(tag.error);
    out += "\",\"numeric\":";
    out += tag.numeric ? "true" : "false";
    out += ",\"writable\":";
    out += tag.writable ? "true" : "false";
    out += ",\"write_format\":";
    AppendString(out, tag.writeFormat);
    out += '}';
  });
}

void AppendStateJson(std::string& out, const Snapshot& snapshot) {
  out += "{\"sequence\":";
  AppendDecimal(out, snapshot.sequence);
  out += ",\"time\":";
  AppendTime(out, snapshot.wallMs);
  out += ",\"started\":";
  AppendTime(out, snapshot.startWallMs);
  out += ",\"writes\":";
  out += snapshot.writesEnabled ? "true" : "false";
  out += ",\"channels\":";
  AppendChannelsJson(out, snapshot);
  out += ",\"units\":";
  AppendUnitsJson(out, snapshot);
  out += ",\"tags\":";
  AppendTagsJson(out, snapshot);
  out += ",\"figures\":";
  AppendArray(out, snapshot.figures, [&](const Figure& figure) {
    out += "{\"name\":";
    AppendString(out, figure.name);
    out += ",\"help\":";
    AppendString(out, figure.help);
    out += ",\"labels\":{";
    for (size_t i = 0; i < figure.labels.size(); ++i) {
      if (i) out += ',';
      AppendString(out, figure.labels[i].first);
      out += ':';
      AppendString(out, figure.labels[i].second);
    }
    out += "},\"value\":";
    AppendNumber(out, figure.value);
    out += '}';
  });
  out += '}';
}

void AppendTrendJson(std::string& out, const TrendRing& ring) {
  out += '[';
  for (size_t i = 0; i < ring.Size(); ++i) {
    if (i) out += ',';
    out += '[';
    AppendDecimal(out, ring.At(i).wallMs);
    out += ',';
    AppendNumber(out, ring.At(i).value);
    out += ']';
  }
  out += ']';
}

void AppendPacketJson(std::string& out, const PacketEntry& entry) {
  out += "{\"seq\":";
  AppendDecimal(out, entry.sequence);
  out += ",\"time\":";
  AppendTime(out, entry.wallUs / 1000);
  out += ",\"dir\":";
  out += entry.toUnit ? "\"to unit\"" : "\"to master\"";
  out += ",\"text\":";
  AppendString(out, entry.text);
  out += '}';
}

}  // namespace qvweb
