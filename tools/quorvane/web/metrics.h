// The snapshot in the Prometheus text format (version 0.0.4): per channel the driver's 20 counters,
// its exchanges, line state, reconnects and response time; per unit whether it is on line; per tag
// its quality and, for numeric tags unless turned off, its value; the process's start and build.
#pragma once
#include <string>

#include "snapshot.h"

namespace qvweb {

struct MetricsOptions {
  bool tagValues = true;
  std::string version;  // the driver's banner
  std::string build;    // how the command was built
};

void AppendMetrics(std::string& out, const Snapshot& snapshot, const MetricsOptions& options);

// A label value as the format escapes it: backslash, double quote and line feed.
void AppendLabelValue(std::string& out, const std::string& value);

}  // namespace qvweb
