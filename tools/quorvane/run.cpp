#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/line_tap.h"
#include "commands.h"
#include "driver_errors.h"
#include "host.h"
#include "interrupt.h"
#include "journal.h"
#include "mqtt_gateway.h"
#include "reload.h"
#include "report.h"
#include "service_notify.h"
#include "tags.h"

namespace qvcmd {
namespace {

// Opens the trace destination; null for none. "-" is standard error: standard output carries the
// values.
FILE* OpenTrace(const std::string& trace) {
  if (trace.empty()) return nullptr;
  if (trace == "-") return stderr;
  FILE* file = std::fopen(trace.c_str(), "a");
  if (file == nullptr) std::fprintf(stderr, "quorvane: cannot write trace file %s\n", trace.c_str());
  return file;
}

// Messages of the run: kept on screen under the table, or written to standard error at once.
class Messages {
 public:
  explicit Messages(bool onScreen) : onScreen_(onScreen) {}
  void Add(const std::string& text, Priority priority = Priority::Info) {
    const std::string line = IsoTime(WallClockMs()).substr(11, 12) + "  " + text;
    if (!onScreen_) {
      Say(priority, text);
      return;
    }
    lines_.push_back(line);
    if (lines_.size() > kKept) lines_.erase(lines_.begin());
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  static constexpr size_t kKept = 8;
  bool onScreen_;
  std::vector<std::string> lines_;
};

std::string Age(uint64_t ms) {
  char text[24];
  if (ms < 10000) {
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(ms / 1000));
  }
  return text;
}

void PrintChannels(qvhost::TagRunner& runner, qvhost::Host& host) {
  for (const qvhost::ChannelConfig& channel : runner.GetConfig().channels) {
    const int number = runner.ChannelNumber(channel.name);
    const DriverStats stats = host.Statistics(number);
    std::printf("channel %-12s %-24s line %-4s  sent %d  resent %d  invalid %d  send errors %d  reconnects %u\n",
                channel.name.c_str(), channel.port.c_str(), host.LineUp(number) ? "up" : "down",
                int32_t{stats.sentPackets}, int32_t{stats.resentPackets}, int32_t{stats.invalidPackets},
                int32_t{stats.sendErrors}, host.Reconnects(number));
    for (const auto& [key, unit] : runner.Units()) {
      if (unit.channel != channel.name) continue;
      std::string detail = qvhost::UnitStateName(unit.state);
      if (unit.state == qvhost::UnitState::OffLine && unit.lastError > 0) {
        detail += " (" + qvhost::DriverErrorText(unit.lastError) + ")";
      }
      std::printf("  unit %-8s %s\n", unit.unit.c_str(), detail.c_str());
    }
  }
}

void PrintTable(qvhost::TagRunner& runner, qvhost::Host& host, const Messages& messages) {
  std::printf("\033[H\033[2J");
  PrintChannels(runner, host);
  const uint64_t now = host.Loop().NowMs();
  std::printf("\n%-24s %-16s %-9s %-7s %-26s %s\n", "TAG", "VALUE", "QUALITY", "AGE", "ERROR", "READS");
  for (const auto& [name, value] : runner.Values()) {
    const qvhost::Quality quality = runner.QualityOf(name, now);
    const std::string shown = quality == qvhost::Quality::Pending ? "pending" : value.text;
    const std::string age = value.goodMs ? Age(runner.AgeMs(name, now)) : "-";
    const std::string error = value.error > 0 ? qvhost::DriverErrorText(value.error) : "";
    std::printf("%-24s %-16s %-9s %-7s %-26s %llu\n", name.c_str(), shown.c_str(), qvhost::QualityName(quality),
                age.c_str(), error.c_str(), static_cast<unsigned long long>(value.reads));
  }
  if (!messages.Lines().empty()) {
    std::printf("\n");
    for (const std::string& line : messages.Lines()) std::printf("%s\n", line.c_str());
  }
}

// One line a tag at every scan, so a site of many tags writes many: each is put together in one
// buffer and written at once.
void PrintJson(FILE* out, const qvhost::TagRunner& runner, uint64_t nowMs) {
  std::string line;
  for (const auto& [name, value] : runner.Values()) {
    const qvhost::Quality quality = runner.QualityOf(name, nowMs);
    const int32_t error = value.error < 0 ? 0 : value.error;
    line.clear();
    line += "{\"t\":";
    AppendDecimal(line, nowMs);
    line += ",\"tag\":\"";
    AppendJsonEscaped(line, name);
    line += "\",\"value\":\"";
    if (quality != qvhost::Quality::Pending) AppendJsonEscaped(line, value.text);
    line += "\",\"quality\":\"";
    line += qvhost::QualityName(quality);
    line += "\",\"age_ms\":";
    AppendDecimal(line, qvhost::AgeOf(value, nowMs));
    line += ",\"time\":";
    if (value.goodWallMs) {
      line += '"';
      AppendIsoTime(line, value.goodWallMs);
      line += '"';
    } else {
      line += "null";
    }
    line += ",\"error\":";
    AppendDecimal(line, error);
    line += ",\"error_name\":\"";
    line += qvhost::DriverErrorName(error);
    line += "\",\"reads\":";
    AppendDecimal(line, value.reads);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

// False once the output cannot be written any more (its reader has gone).
bool Flushed(FILE* out) { return std::fflush(out) == 0 && !std::ferror(out); }

struct Session {
  // The capture outlives the host, whose ports feed it until they close.
  qvcap::PcapngWriter captureFile;
  std::unique_ptr<qvcap::LineTap> capture;
  qvhost::Host host;
  std::unique_ptr<qvhost::TagRunner> runner;
  FILE* trace = nullptr;
  uint32_t linesLost = 0;
  ~Session() {
    host.CloseAll();
    if (capture) capture->FlushAll();
  }
};

// Every channel's port feeds one capture, each record marked with its channel.
bool StartCapture(Session& session, const std::string& path) {
  if (path.empty()) return true;
  std::string error;
  if (!session.captureFile.Open(path, error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
  }
  session.capture = std::make_unique<qvcap::LineTap>(&session.captureFile, nullptr);
  qvcap::LineTap* tap = session.capture.get();
  session.host.SetPortTaps([tap](int channel) {
    qvhost::PortTap portTap;
    portTap.sent = [tap, channel](const uint8_t* bytes, int length) {
      tap->Seen(channel, qvcap::Direction::ToUnit, bytes, static_cast<size_t>(length));
    };
    portTap.received = [tap, channel](const uint8_t* bytes, int length) {
      tap->Seen(channel, qvcap::Direction::ToMaster, bytes, static_cast<size_t>(length));
    };
    portTap.breakSent = [tap, channel](int breakMs, int pauseMs) { tap->BreakSent(channel, breakMs, pauseMs); };
    return portTap;
  });
  return true;
}

// Loads the configuration and starts the driver; prints the reason and returns false on failure.
const qvhost::TagConfig* FindTag(const qvhost::Config& config, const std::string& name) {
  for (const qvhost::TagConfig& tag : config.tags) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

// The part of a configuration one tag needs: its channel and the tag, with the tag's unit alone,
// plus `system` when requests need it bound. A tag on `system` (the count of units on line,
// selections, set points, program packets) addresses the line's units: it needs them all.
qvhost::Config OnlyTheTag(const qvhost::Config& config, const qvhost::TagConfig& tag, bool systemNeeded) {
  constexpr int32_t kOnLineCount = 768;
  qvhost::Config narrowed = config;
  narrowed.tags = {tag};
  narrowed.channels.clear();
  for (const qvhost::ChannelConfig& channel : config.channels) {
    if (channel.name != tag.channel) continue;
    narrowed.channels.push_back(channel);
    if (tag.utype == kOnLineCount || tag.unit == "system") continue;
    std::vector<std::string>& units = narrowed.channels.back().units;
    const bool listsSystem = std::find(units.begin(), units.end(), "system") != units.end();
    units = {tag.unit};
    if (systemNeeded && listsSystem && tag.unit != "system") units.insert(units.begin(), "system");
  }
  return narrowed;
}

// With onlyTag, the line of that tag is opened and only its unit started.
bool StartSession(Session& session, const std::string& configPath, bool strict, const std::string& trace,
                  const std::string& logDirectory, Messages* messages = nullptr, const std::string& capture = "",
                  const std::string& onlyTag = "") {
  std::string error;
  qvhost::Config config;
  if (!qvhost::LoadConfig(configPath, config, error, strict) || !session.host.LoadIni(configPath, error)) {
    Say(Priority::Error, error);
    return false;
  }
  for (const std::string& warning : config.warnings) Say(Priority::Warning, "warning: " + warning);
  if (!onlyTag.empty()) {
    const qvhost::TagConfig* tag = FindTag(config, onlyTag);
    if (tag == nullptr) {
      std::fprintf(stderr, "quorvane: no tag '%s' in %s\n", onlyTag.c_str(), configPath.c_str());
      return false;
    }
    // With AllowSystemPollDisable the driver serves requests only while the unit system is bound.
    const std::string* systemGate = session.host.Param("AllowSystemPollDisable");
    config = OnlyTheTag(config, *tag, systemGate != nullptr && std::atoi(systemGate->c_str()) != 0);
  }
  if (config.channels.empty()) {
    std::fprintf(stderr, "quorvane: %s names no [channel:NAME] section\n", configPath.c_str());
    return false;
  }
  if (!StartCapture(session, capture)) return false;
  session.trace = OpenTrace(trace);
  session.host.SetTraceOutput(session.trace);
  session.host.SetLogDirectory(logDirectory);
  if (!session.host.Attach(error)) {
    Say(Priority::Error, error);
    return false;
  }
  session.runner = std::make_unique<qvhost::TagRunner>(session.host, config);
  if (messages != nullptr) {
    session.runner->onUnitState = [messages](const qvhost::UnitStatus& unit) {
      std::string text = "channel " + unit.channel + ", unit " + unit.unit + ": " + qvhost::UnitStateName(unit.state);
      if (unit.state == qvhost::UnitState::OffLine && unit.lastError > 0) {
        text += " (" + qvhost::DriverErrorText(unit.lastError) + ")";
      }
      messages->Add(text);
    };
  }
  session.host.onLineState = [&session, messages](const qvhost::Host::LineEvent& event) {
    session.runner->OnLineState(event);
    if (event.state == qvhost::Host::LineState::Down) ++session.linesLost;
    const std::string text =
        "line " + event.port + (event.state == qvhost::Host::LineState::Up ? " up: " : " down: ") + event.detail;
    if (messages != nullptr) {
      messages->Add(text, event.state == qvhost::Host::LineState::Up ? Priority::Info : Priority::Warning);
    } else {
      std::fprintf(stderr, "quorvane: %s\n", text.c_str());
    }
  };
  if (!session.runner->Start(error)) {
    Say(Priority::Error, error);
    return false;
  }
  if (session.trace) {
    for (int channel : session.host.channels) session.host.EnableTrace(channel, 0);
  }
  return true;
}

// Waits until the tag's unit has finished its start-up (for the count of units on line, every unit
// the session started); returns the driver error of the tag's unit, or -1.
int32_t WaitForUnit(Session& session, const qvhost::TagConfig& tag, double seconds) {
  constexpr int32_t kOnLineCount = 768;
  const std::string key = tag.channel + "/" + tag.unit;
  int32_t result = -1;
  session.host.Loop().RunFor(static_cast<uint32_t>(seconds * 1000), [&] {
    const auto& results = session.runner->UnitInitResults();
    auto found = results.find(key);
    result = found == results.end() ? -1 : found->second;
    const bool othersDone =
        tag.utype != kOnLineCount ||
        std::all_of(results.begin(), results.end(), [](const auto& entry) { return entry.second != -1; });
    return (result != -1 && othersDone) || Interrupted();
  });
  return result;
}

}  // namespace

int Run(const RunOptions& options) {
  CatchInterrupts();
  struct stat folder {};
  if (!options.logDirectory.empty() && (stat(options.logDirectory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
    std::fprintf(stderr, "quorvane: --log-dir %s is not a directory\n", options.logDirectory.c_str());
    return kExitUsage;
  }
  Session session;
  // With the capture on standard output, the values go to standard error.
  FILE* values = options.capture == "-" ? stderr : stdout;
  const bool table = !options.json && values == stdout && isatty(STDOUT_FILENO);
  Messages messages(table);
  if (!StartSession(session, options.config, options.strict, options.trace, options.logDirectory, &messages,
                    options.capture)) {
    // A port that would not open may be there later (a device server not up yet, an adapter not
    // plugged in): that is not the configuration's fault, and a service manager may try again.
    return session.host.LastOpenError().empty() ? kExitUsage : kExitLineLost;
  }
  std::unique_ptr<MqttGateway> gateway;
  const qvhost::MqttConfig& mqtt = session.runner->GetConfig().mqtt;
  if (options.mqtt || mqtt.present) {
    gateway = std::make_unique<MqttGateway>(mqtt, session.host, *session.runner);
    std::string error;
    if (!gateway->Start(error)) {
      Say(Priority::Error, error);
      return kExitUsage;
    }
  }
  // Every channel is open: systemd hears that the service is ready, and from now on the loop's own
  // keep-alives. SIGHUP reads the configuration again.
  ServiceNotifier notifier(session.host.Loop());
  notifier.Ready(ServiceStatus(*session.runner, session.host));
  notifier.StartWatchdog();
  Reloader::CatchHangUp();
  Reloader reloader({options.config, options.strict, options.mqtt, session.trace != nullptr, &session.host,
                     session.runner.get(), &gateway, &notifier});
  const auto gatewayFailed = [&] { return gateway && gateway->Failed(); };
  const uint64_t end =
      options.seconds > 0 ? session.host.Loop().NowMs() + static_cast<uint64_t>(options.seconds * 1000) : 0;
  bool readerGone = false;
  const auto lineLost = [&] { return options.exitOnLineLoss && session.linesLost > 0; };
  while (!Interrupted() && !readerGone && !lineLost() && !gatewayFailed() && reloader.Failure().empty() &&
         (end == 0 || session.host.Loop().NowMs() < end)) {
    if (reloader.Step()) session.runner->Scan();
    session.host.Loop().RunFor(session.runner->GetConfig().scanMs,
                               [&] { return Interrupted() || lineLost() || gatewayFailed() || reloader.Due(); });
    notifier.Status(reloader.Status());
    if (gateway) gateway->Publish();
    if (table) {
      PrintTable(*session.runner, session.host, messages);
    } else {
      PrintJson(values, *session.runner, session.host.Loop().NowMs());
    }
    // As other filters do, the run ends when its reader has gone.
    readerGone = !Flushed(values);
  }
  if (!readerGone) {
    FILE* out = table ? stdout : stderr;
    for (const qvhost::ChannelConfig& channel : session.runner->GetConfig().channels) {
      PrintStatistics(out, session.host, session.runner->ChannelNumber(channel.name), channel.name);
    }
    std::fflush(out);
  }
  notifier.Stopping();
  if (!reloader.Failure().empty()) {
    Say(Priority::Error, reloader.Failure());
    return kExitUsage;
  }
  if (gatewayFailed()) {
    Say(Priority::Error, gateway->Failure());
    return kExitUsage;
  }
  if (gateway) gateway->Stop();
  return lineLost() ? kExitLineLost : kExitOk;
}

// A tag that is not in the file, or a value that does not fit the tag, is a usage error: found
// before the line is opened, so that it is not hidden behind a line that does not answer.
static bool CheckTagAndValue(const OneShotOptions& options, bool isWrite) {
  qvhost::Config config;
  std::string error;
  if (!qvhost::LoadConfig(options.config, config, error)) return true;  // reported when the session starts
  const qvhost::TagConfig* tag = FindTag(config, options.tag);
  if (tag == nullptr) {
    std::fprintf(stderr, "quorvane: no tag '%s' in %s\n", options.tag.c_str(), options.config.c_str());
    return false;
  }
  if (isWrite && !qvhost::CheckWriteValue(*tag, options.value, error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Ctrl-C: the statistics of what was done, and the shell's code for an interrupted command.
static int InterruptedExit(Session& session) {
  std::fprintf(stderr, "quorvane: interrupted\n");
  for (const qvhost::ChannelConfig& channel : session.runner->GetConfig().channels) {
    PrintStatistics(stderr, session.host, session.runner->ChannelNumber(channel.name), channel.name);
  }
  return kExitInterrupted;
}

// One rule for every driver code: no answer is 3, any other failure 2.
static int DriverErrorExit(int32_t code) { return qvhost::IsNoAnswer(code) ? kExitTimeout : kExitDriver; }

static int OneShot(const OneShotOptions& options, bool isWrite) {
  CatchInterrupts();
  if (!CheckTagAndValue(options, isWrite)) return kExitUsage;
  Session session;
  if (!StartSession(session, options.config, options.strict, options.trace, "", nullptr, options.capture,
                    options.tag)) {
    return kExitUsage;
  }
  const qvhost::TagConfig* tag = FindTag(session.runner->GetConfig(), options.tag);
  // One time limit for the whole command: the unit's start-up and the request.
  const uint64_t deadline = session.host.Loop().NowMs() + static_cast<uint64_t>(options.timeoutSeconds * 1000);
  const auto left = [&] {
    const uint64_t now = session.host.Loop().NowMs();
    return static_cast<uint32_t>(now < deadline ? deadline - now : 0);
  };
  if (isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "quorvane: starting unit %s on channel %s...\n", tag->unit.c_str(), tag->channel.c_str());
  }
  int32_t unitResult = WaitForUnit(session, *tag, left() / 1000.0);
  if (Interrupted()) return InterruptedExit(session);
  if (unitResult == -1) {
    std::fprintf(stderr, "quorvane: tag %s: unit %s did not finish its start-up in %g s\n", options.tag.c_str(),
                 tag->unit.c_str(), options.timeoutSeconds);
    return kExitTimeout;
  }
  if (unitResult != 0) {
    std::fprintf(stderr, "quorvane: tag %s: unit %s did not start: %s\n", options.tag.c_str(), tag->unit.c_str(),
                 qvhost::DriverErrorText(unitResult).c_str());
    return DriverErrorExit(unitResult);
  }
  int32_t result = -1;
  bool done = false;
  std::string error;
  if (isWrite) {
    if (!session.runner->Write(
            options.tag, options.value,
            [&](int32_t code) {
              result = code;
              done = true;
            },
            error)) {
      std::fprintf(stderr, "quorvane: %s\n", error.c_str());
      return kExitUsage;
    }
  } else {
    session.runner->Scan();
  }
  session.host.Loop().RunFor(left(), [&] {
    if (!isWrite) {
      const qvhost::TagValue& value = session.runner->Values().at(options.tag);
      if (value.reads > 0) {
        result = value.error;
        done = true;
      }
    }
    return done || Interrupted();
  });
  if (!done && Interrupted()) return InterruptedExit(session);
  if (!done) {
    std::fprintf(stderr, "quorvane: tag %s: no answer in %g s\n", options.tag.c_str(), options.timeoutSeconds);
    return kExitTimeout;
  }
  if (result != 0) {
    std::fprintf(stderr, "quorvane: tag %s: %s\n", options.tag.c_str(), qvhost::DriverErrorText(result).c_str());
    return DriverErrorExit(result);
  }
  if (isWrite) {
    std::printf("%s = %s written\n", options.tag.c_str(), options.value.c_str());
  } else {
    std::printf("%s\n", session.runner->Values().at(options.tag).text.c_str());
  }
  return kExitOk;
}

int Read(const OneShotOptions& options) { return OneShot(options, false); }
int Write(const OneShotOptions& options) { return OneShot(options, true); }

}  // namespace qvcmd
