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

}  // namespace qvcmd
