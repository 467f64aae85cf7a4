#include "metrics.h"

#include <algorithm>

#include "api_json.h"
#include "report.h"

namespace qvweb {
namespace {

// The driver's counters by their place in the statistics. `per` turns the driver's unit into the
// base unit (milliseconds to seconds, percent to a ratio).
struct CounterMetric {
  const char* name;
  const char* type;
  double per;
};
constexpr CounterMetric kCounterMetrics[kStatCounters] = {
    {"quorvane_driver_requests_total", "counter", 1},
    {"quorvane_driver_receive_buffer_max_bytes", "gauge", 1},
    {"quorvane_driver_invalid_packets_total", "counter", 1},
    {"quorvane_driver_packets_received_total", "counter", 1},
    {"quorvane_driver_cache_hits_total", "counter", 1},
    {"quorvane_driver_cache_hit_ratio", "gauge", 100},
    {"quorvane_driver_packets_sent_total", "counter", 1},
    {"quorvane_driver_packets_resent_total", "counter", 1},
    {"quorvane_driver_event_queue_polls_total", "counter", 1},
    {"quorvane_driver_answer_later_total", "counter", 1},
    {"quorvane_driver_send_errors_total", "counter", 1},
    {"quorvane_driver_outstanding_requests", "gauge", 1},
    {"quorvane_driver_outstanding_requests_max", "gauge", 1},
    {"quorvane_driver_response_time_seconds", "gauge", 1000},
    {"quorvane_driver_cache_cleared_total", "counter", 1},
    {"quorvane_driver_bad_event_data_total", "counter", 1},
    {"quorvane_driver_packets_not_sent_total", "counter", 1},
    {"quorvane_driver_event_queue_normalise_total", "counter", 1},
    {"quorvane_driver_rejected_polls_total", "counter", 1},
    {"quorvane_driver_channel_status", "gauge", 1},
};

constexpr int kPacketsReceived = 3;
constexpr int kResponseTime = 13;

void Header(std::string& out, const std::string& name, const char* type, const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // HELP text escapes backslash and line feed.
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

using Labels = std::vector<std::pair<std::string, std::string>>;

void Sample(std::string& out, const std::string& name, const Labels& labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out += ',';
      out += labels[i].first;
      out += "=\"";
      AppendLabelValue(out, labels[i].second);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  if (value != value) {
    out += "NaN";
  } else {
    AppendNumber(out, value);
  }
  out += '\n';
}

template <typename Each>
void Family(std::string& out, const std::string& name, const char* type, const std::string& help, Each each) {
  Header(out, name, type, help);
  each();
}

constexpr qvhost::Quality kQualities[] = {qvhost::Quality::Pending, qvhost::Quality::Good, qvhost::Quality::Stale,
                                          qvhost::Quality::Bad, qvhost::Quality::OffLine};

}  // namespace

void AppendLabelValue(std::string& out, const std::string& value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendMetrics(std::string& out, const Snapshot& snapshot, const MetricsOptions& options) {
  Family(out, "quorvane_build_info", "gauge", "The driver's banner and how the command was built", [&] {
    Sample(out, "quorvane_build_info", {{"version", options.version}, {"build", options.build}}, 1);
  });
  Family(out, "process_start_time_seconds", "gauge", "When the run started, in seconds since 1970",
         [&] { Sample(out, "process_start_time_seconds", {}, static_cast<double>(snapshot.startWallMs) / 1000.0); });
  const auto channelLabels = [](const ChannelSnapshot& channel) { return Labels{{"channel", channel.name}}; };
  Family(out, "quorvane_channel_exchanges_total", "counter", "Exchanges the line completed with an answer", [&] {
    for (const ChannelSnapshot& channel : snapshot.channels) {
      Sample(out, "quorvane_channel_exchanges_total", channelLabels(channel), channel.stats[kPacketsReceived]);
    }
  });
  Family(out, "quorvane_channel_line_up", "gauge", "1 while the channel's line is up, 0 while it is reconnecting", [&] {
    for (const ChannelSnapshot& channel : snapshot.channels) {
      Sample(out, "quorvane_channel_line_up", channelLabels(channel), channel.lineUp ? 1 : 0);
    }
  });
  Family(out, "quorvane_channel_reconnects_total", "counter", "Times the line was opened again after it went", [&] {
    for (const ChannelSnapshot& channel : snapshot.channels) {
      Sample(out, "quorvane_channel_reconnects_total", channelLabels(channel), channel.reconnects);
    }
  });
  Family(out, "quorvane_channel_response_time_seconds", "gauge", "Time the last answer took, from its request", [&] {
    for (const ChannelSnapshot& channel : snapshot.channels) {
      Sample(out, "quorvane_channel_response_time_seconds", channelLabels(channel),
             channel.stats[kResponseTime] / kCounterMetrics[kResponseTime].per);
    }
  });
  for (int i = 0; i < kStatCounters; ++i) {
    const CounterMetric& metric = kCounterMetrics[i];
    const std::string help =
        std::string("The driver's statistics counter \"") + (snapshot.statLabels ? snapshot.statLabels[i] : "") + "\"";
    Family(out, metric.name, metric.type, help, [&] {
      for (const ChannelSnapshot& channel : snapshot.channels) {
        Sample(out, metric.name, channelLabels(channel), channel.stats[i] / metric.per);
      }
    });
  }
  Family(out, "quorvane_unit_on_line", "gauge", "1 while the unit is on line", [&] {
    for (const UnitSnapshot& unit : snapshot.units) {
      Sample(out, "quorvane_unit_on_line", {{"channel", unit.channel}, {"unit", unit.unit}},
             unit.state == qvhost::UnitState::OnLine ? 1 : 0);
    }
  });
  // A tag's labels are written once and used for its five quality samples (and its value): a large
  // site has many tags.
  std::string labels;
  const auto tagLabels = [&](const TagSnapshot& tag) {
    labels = "{channel=\"";
    AppendLabelValue(labels, tag.channel);
    labels += "\",unit=\"";
    AppendLabelValue(labels, tag.unit);
    labels += "\",tag=\"";
    AppendLabelValue(labels, tag.name);
    labels += '"';
  };
  Family(out, "quorvane_tag_quality", "gauge", "1 for the quality the tag's value has now, 0 for the others", [&] {
    for (const TagSnapshot& tag : snapshot.tags) {
      tagLabels(tag);
      for (qvhost::Quality quality : kQualities) {
        out += "quorvane_tag_quality";
        out += labels;
        out += ",quality=\"";
        out += qvhost::QualityName(quality);
        out += tag.quality == quality ? "\"} 1\n" : "\"} 0\n";
      }
    }
  });
  if (options.tagValues) {
    Family(out, "quorvane_tag_value", "gauge", "The value of a numeric tag, while its quality is good", [&] {
      for (const TagSnapshot& tag : snapshot.tags) {
        if (!tag.numeric || tag.quality != qvhost::Quality::Good) continue;
        tagLabels(tag);
        out += "quorvane_tag_value";
        out += labels;
        out += "} ";
        AppendNumber(out, tag.number);
        out += '\n';
      }
    });
  }
  // Figures added by other parts of the run, one family per name in the order they first come.
  std::vector<std::string> done;
  for (const Figure& figure : snapshot.figures) {
    if (std::find(done.begin(), done.end(), figure.name) != done.end()) continue;
    done.push_back(figure.name);
    Family(out, figure.name, figure.kind == Figure::Kind::Counter ? "counter" : "gauge", figure.help, [&] {
      for (const Figure& same : snapshot.figures) {
        if (same.name == figure.name) Sample(out, same.name, same.labels, same.value);
      }
    });
  }
}

}  // namespace qvweb
