#include "value_json.h"

#include "report.h"

namespace qvcmd {

void AppendEngineeringFields(std::string& out, const qvhost::TagEngineering& engineering, const std::string* raw) {
  if (!engineering.Shown()) return;
  out += ",\"raw\":";
  if (raw == nullptr) {
    out += "null";
  } else {
    out += '"';
    AppendJsonEscaped(out, *raw);
    out += '"';
  }
  out += ",\"eng_unit\":\"";
  AppendJsonEscaped(out, engineering.unit);
  out += '"';
}

std::string EngineeringMeta(const qvhost::TagEngineering& engineering) {
  if (!engineering.Shown() && engineering.description.empty() && engineering.deadband == 0 &&
      engineering.publishIntervalMs == 0)
    return "";
  const auto number = [](double value) { return qvhost::DecimalText(value, -1); };
  std::string meta = "{\"description\":\"";
  AppendJsonEscaped(meta, engineering.description);
  meta += "\",\"eng_unit\":\"";
  AppendJsonEscaped(meta, engineering.unit);
  meta += "\",\"decimals\":" + (engineering.decimals < 0 ? std::string("null") : std::to_string(engineering.decimals));
  const qvhost::LinearScaling& scaling = engineering.scaling;
  if (engineering.scaled && scaling.ranges) {
    meta += ",\"raw_low\":" + number(scaling.rawLow) + ",\"raw_high\":" + number(scaling.rawHigh) +
            ",\"eng_low\":" + number(scaling.engLow) + ",\"eng_high\":" + number(scaling.engHigh) +
            ",\"clamp\":" + (scaling.clamp ? "true" : "false");
  } else if (engineering.scaled) {
    meta += ",\"scale\":" + number(scaling.scale) + ",\"offset\":" + number(scaling.offset);
  }
  meta += ",\"deadband\":" + number(engineering.deadband) +
          ",\"publish_interval\":" + std::to_string(engineering.publishIntervalMs) + "}";
  return meta;
}

}  // namespace qvcmd
