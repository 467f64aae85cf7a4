#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bounded_output.h"
#include "capture/line_tap.h"
#include "capture/trace_summary.h"
#include "commands.h"
#include "driver_errors.h"
#include "events.h"
#include "gateway_config.h"
#include "gateway_figures.h"
#include "host.h"
#include "interrupt.h"
#include "journal.h"
#include "live_table.h"
#include "mqtt_gateway.h"
#include "publish_filter.h"
#include "quorvane/driver_codes.h"
#include "refusal_watch.h"
#include "reload.h"
#include "report.h"
#include "service_notify.h"
#include "tags.h"
#include "value_json.h"
#include "web/web_view.h"

namespace qvcmd {
namespace {

// Opens the trace destination; null for none. "-" is standard error: standard output carries the
// values.
FILE* OpenTrace(const std::string& trace) {
  if (trace.empty()) return nullptr;
  if (trace == "-") return stderr;
  FILE* file = std::fopen(trace.c_str(), "a");
  if (file == nullptr) Say(Priority::Warning, "cannot write trace file " + trace);
  return file;
}

// Messages of the run: kept on screen under the table, or written to standard error (through
// errors, when given, so that a stalled reader does not stall the run).
class Messages {
 public:
  explicit Messages(bool onScreen, BoundedOutput* errors = nullptr) : onScreen_(onScreen), errors_(errors) {}
  void Add(const std::string& text, Priority priority = Priority::Info) {
    const std::string line = IsoTime(WallClockMs()).substr(11, 12) + "  " + text;
    if (!onScreen_ && errors_ != nullptr) {
      errors_->Add(PriorityPrefix(priority) + "quorvane: " + text + "\n");
      return;
    }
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
  BoundedOutput* errors_;
  std::vector<std::string> lines_;
};

// The live table, redrawn in place: fitted to the terminal, so that it never scrolls. The gateway's
// connection to its broker, when there is one, is its first line.
void PrintTable(qvhost::TagRunner& runner, qvhost::Host& host, const Messages& messages, const MqttGateway* gateway) {
  std::string screen = "\033[H\033[2J";
  const std::string gatewayLine = gateway != nullptr ? "mqtt    " + MqttStatusText(gateway->Status()) : "";
  for (const std::string& line : TableLines(runner, host, messages.Lines(), TerminalSize(), gatewayLine)) {
    screen += line;
    screen += '\n';
  }
  std::fwrite(screen.data(), 1, screen.size(), stdout);
}

// One line a tag at every scan, so a site of many tags writes many: each is put together in one
// buffer and written at once. With changes, only the tags whose change is due (--json-changes).
void PrintJson(BoundedOutput& out, const qvhost::TagRunner& runner, uint64_t nowMs, qvhost::TagChanges* changes) {
  std::string line;
  for (const auto& [name, value] : runner.Values()) {
    const qvhost::Quality quality = runner.QualityOf(name, nowMs);
    const int32_t error = runner.ErrorOf(name, nowMs);
    if (changes != nullptr) {
      if (!changes->Due(name, value, quality, error, nowMs)) continue;
      changes->Sent(name, value, quality, error, nowMs);
    }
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
    if (quality != qvhost::Quality::Good && quality != qvhost::Quality::Pending) {
      line += ",\"reason\":\"";
      AppendJsonEscaped(line, runner.ReasonOf(name, nowMs));
      line += '"';
    }
    if (const qvhost::TagConfig* tag = runner.TagNamed(name)) {
      AppendEngineeringFields(line, tag->engineering, &value.raw);
    }
    line += "}\n";
    out.Add(line);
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
  GatewaySections sections;  // of the configuration the run stands on
  FILE* trace = nullptr;
  uint32_t linesLost = 0;
  // Where the packets' summaries go for the web view's packet stream, once it is there.
  std::function<void(const qvcap::SummaryLine&)> packetSink;
  std::function<bool(int channel)> packetsWanted;
  ~Session() {
    host.CloseAll();
    if (capture) capture->FlushAll();
  }
};

// Every channel's port feeds one capture, each record marked with its channel, and with packets the
// summaries of what passes to the session's packet sink; with refusals, the answers also go to the
// watch for refused requests.
bool StartCapture(Session& session, const std::string& path, bool packets = false, RefusalWatch* refusals = nullptr) {
  if (path.empty() && !packets && refusals == nullptr) return true;
  std::string error;
  if (!path.empty() && !session.captureFile.Open(path, error)) {
    Say(Priority::Error, error);
    return false;
  }
  if (!path.empty() || packets) {
    qvcap::LineTap::SummarySink sink;
    if (packets) {
      sink = [&session](const qvcap::SummaryLine& line) {
        if (session.packetSink) session.packetSink(line);
      };
    }
    session.capture = std::make_unique<qvcap::LineTap>(path.empty() ? nullptr : &session.captureFile, std::move(sink));
  }
  qvcap::LineTap* tap = session.capture.get();
  session.host.SetPortTaps([tap, refusals, owner = &session, everything = !path.empty()](int channel) {
    qvhost::PortTap portTap;
    // Without a capture, a line's bytes are framed and decoded only while a page shows its packets.
    const auto wanted = [owner, everything, channel] {
      return everything || (owner->packetsWanted && owner->packetsWanted(channel));
    };
    portTap.received = [tap, refusals, channel, wanted](const uint8_t* bytes, int length) {
      if (refusals) refusals->Received(channel, bytes, static_cast<size_t>(length));
      if (tap && wanted()) tap->Seen(channel, qvcap::Direction::ToMaster, bytes, static_cast<size_t>(length));
    };
    if (tap == nullptr) return portTap;
    portTap.sent = [tap, channel, wanted](const uint8_t* bytes, int length) {
      if (wanted()) tap->Seen(channel, qvcap::Direction::ToUnit, bytes, static_cast<size_t>(length));
    };
    portTap.breakSent = [tap, channel, wanted](int breakMs, int pauseMs) {
      if (wanted()) tap->BreakSent(channel, breakMs, pauseMs);
    };
    return portTap;
  });
  return true;
}

// Loads the configuration and starts the driver; prints the reason and returns false on failure.
const qvhost::TagConfig* FindTag(const qvhost::Config& config, const std::string& name) {
  // The result points into the tags of `config`, so it is good only until that configuration is
  // replaced or destroyed. The first tag of that name wins; null when there is none.
  for (const qvhost::TagConfig& tag : config.tags) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

// The part of a configuration one tag needs: its channel and the tag, with the tag's unit alone,
// plus `system` when requests need it bound. A tag on `system` (the count of units on line,
// selections, set points, program packets) addresses the line's units: it needs them all.
qvhost::Config OnlyTheTag(const qvhost::Config& config, const qvhost::TagConfig& tag, bool systemNeeded) {
  constexpr int32_t kOnLineCount = QV_UT_ONLINE;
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
    // A unit's mode and messages are asked through system.
    const bool throughSystem = tag.utype == QV_UT_MODE || tag.utype == QV_UT_SYSMSG || tag.utype == QV_UT_SYSMSGD;
    if ((systemNeeded || throughSystem) && listsSystem && tag.unit != "system") units.insert(units.begin(), "system");
  }
  return narrowed;
}

// With onlyTag, the line of that tag is opened and only its unit started.
bool StartSession(Session& session, const std::string& configPath, bool strict, const std::string& trace,
                  const std::string& logDirectory, Messages* messages = nullptr, const std::string& capture = "",
                  const std::string& onlyTag = "", bool web = false, BoundedOutput* events = nullptr,
                  RefusalWatch* refusals = nullptr) {
  std::string error;
  GatewayConfig config;
  if (!LoadGatewayConfig(configPath, config, error, strict) || !session.host.LoadIni(configPath, error)) {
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
    static_cast<qvhost::Config&>(config) =
        OnlyTheTag(config, *tag, systemGate != nullptr && std::atoi(systemGate->c_str()) != 0);
  }
  if (config.channels.empty()) {
    Say(Priority::Error, configPath + " names no [channel:NAME] section");
    return false;
  }
  if (!StartCapture(session, capture, web || config.http.present, refusals)) return false;
  session.trace = OpenTrace(trace);
  session.host.SetTraceOutput(session.trace, qvcap::TraceDescriber());
  session.host.SetLogDirectory(logDirectory);
  if (!session.host.Attach(error)) {
    Say(Priority::Error, error);
    return false;
  }
  session.sections = config;
  session.runner = std::make_unique<qvhost::TagRunner>(session.host, config);
  if (messages != nullptr) {
    session.runner->onUnitState = [messages, events, &session](const qvhost::UnitStatus& unit) {
      std::string text = "channel " + unit.channel + ", unit " + unit.unit + ": " + qvhost::UnitStateName(unit.state);
      const bool failed = unit.state == qvhost::UnitState::OffLine && unit.lastError > 0;
      if (failed) text += " (" + qvhost::DriverErrorText(unit.lastError) + ")";
      messages->Add(text, failed ? Priority::Warning : Priority::Info);
      if (events == nullptr) return;
      EventLine event(session.host.Loop().NowMs(), "unit");
      event.Text("channel", unit.channel).Text("unit", unit.unit).Text("state", qvhost::UnitStateName(unit.state));
      if (failed) {
        event.Number("error", unit.lastError)
            .Text("error_name", qvhost::DriverErrorName(unit.lastError))
            .Text("reason", qvhost::DriverErrorText(unit.lastError));
      }
      events->Add(event.Line());
    };
  }
  session.host.onLineState = [&session, messages, events](const qvhost::Host::LineEvent& event) {
    session.runner->OnLineState(event);
    const bool up = event.state == qvhost::Host::LineState::Up;
    if (!up) ++session.linesLost;
    const std::string text = "line " + event.port + (up ? " up: " : " down: ") + event.detail;
    if (events != nullptr) {
      std::string channel;
      for (const qvhost::ChannelConfig& known : session.runner->GetConfig().channels) {
        if (session.runner->ChannelNumber(known.name) == event.channel) channel = known.name;
      }
      events->Add(EventLine(session.host.Loop().NowMs(), "line")
                      .Text("channel", channel)
                      .Text("port", event.port)
                      .Text("state", up ? "up" : "down")
                      .Text("reason", event.detail)
                      .Line());
    }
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
  constexpr int32_t kOnLineCount = QV_UT_ONLINE;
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

// What run holds for a reader that is behind: the values (lines) and a capture on standard output.
constexpr size_t kLinesHeld = size_t{1} << 20;
constexpr size_t kCaptureHeld = size_t{4} << 20;
// How long run waits at its end for a reader to take what is still held.
constexpr uint32_t kFinalDrainMs = 2000;

// Said when an output starts dropping (and again at every later start), so the reader hears of it
// without a message per record.
void SayDropped(BoundedOutput& output, const char* what, const char* records, bool& dropping, Messages& messages) {
  const uint64_t fresh = output.TakeNewlyDropped();
  if (fresh > 0 && !dropping) {
    messages.Add(std::string(what) + " is not being read fast enough: " + std::to_string(output.DroppedRecords()) +
                 " " + records + " dropped so far");
  }
  dropping = fresh > 0;
}

// The statistics, through the output, so that the end does not wait on a reader that has stopped.
void AddStatistics(BoundedOutput& errors, Session& session) {
  char* text = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&text, &length);
  if (memory != nullptr) {
    for (const qvhost::ChannelConfig& channel : session.runner->GetConfig().channels) {
      PrintStatistics(memory, session.host, session.runner->ChannelNumber(channel.name), channel.name);
    }
    std::fclose(memory);
    errors.Add(text, length);
    std::free(text);
  }
}

// What was dropped, and a last bounded wait for the readers to take what is held.
void EndOutput(BoundedOutput& errors, BoundedOutput& out, bool captureOut) {
  const auto summary = [&](BoundedOutput& output, const char* what, const char* records) {
    if (output.DroppedRecords() == 0) return;
    errors.Add("quorvane: " + std::string(what) +
               " was not read fast enough: " + std::to_string(output.DroppedRecords()) + " " + records + " (" +
               std::to_string(output.DroppedBytes()) + " bytes) dropped\n");
  };
  summary(out, "standard output", captureOut ? "capture records" : "lines");
  if (&errors != &out) summary(errors, "standard error", "lines");
  out.Finish(kFinalDrainMs);
  errors.Finish(kFinalDrainMs);
}

int Run(const RunOptions& options) {
  CatchInterrupts();
  if (options.logDirectory.size() > QV_LOG_DIRECTORY_MAX) {
    Say(Priority::Error, "--log-dir is " + std::to_string(options.logDirectory.size()) +
                             " characters long; the driver takes at most " + std::to_string(QV_LOG_DIRECTORY_MAX));
    return kExitUsage;
  }
  struct stat folder {};
  if (!options.logDirectory.empty() && (stat(options.logDirectory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
    Say(Priority::Error, "--log-dir " + options.logDirectory + " is not a directory");
    return kExitUsage;
  }
  Session session;
  // With the capture on standard output, the values go to standard error.
  const bool captureOut = options.capture == "-";
  FILE* values = captureOut ? stderr : stdout;
  const bool table = !options.json && !options.jsonChanges && values == stdout && isatty(STDOUT_FILENO);
  // Nothing the loop writes waits for a reader: what a reader has not taken is held, up to a bound.
  std::fflush(stdout);
  std::fflush(stderr);
  BoundedOutput errors(session.host.Loop(), STDERR_FILENO, kLinesHeld, BoundedOutput::Records::Lines);
  BoundedOutput out(session.host.Loop(), STDOUT_FILENO, captureOut ? kCaptureHeld : kLinesHeld,
                    captureOut ? BoundedOutput::Records::Blocks : BoundedOutput::Records::Lines);
  BoundedOutput& valuesOut = captureOut ? errors : out;
  if (captureOut) {
    session.captureFile.blockSink = [&out](const std::string& block) {
      out.Add(block);
      return !out.Failed();
    };
  }
  // The capture, closed with the session, writes straight to its descriptor once these are gone.
  struct SinkRelease {
    Session& session;
    ~SinkRelease() { session.captureFile.blockSink = nullptr; }
  } sinkRelease{session};
  Messages messages(table, table ? nullptr : &errors);
  // Line, unit and broker events go among the values, as JSON lines.
  BoundedOutput* events = table ? nullptr : &valuesOut;
  if (!StartSession(session, options.config, options.strict, options.trace, options.logDirectory, &messages,
                    options.capture, "", !options.http.empty(), events)) {
    if (Interrupted()) return kExitInterrupted;
    // A port that would not open may be there later (a device server not up yet, an adapter not
    // plugged in): that is not the configuration's fault, and a service manager may try again.
    return session.host.LastOpenError().empty() ? kExitUsage : kExitLineLost;
  }
  // Where a gateway's messages and connection events go: the one made here and any a reload makes.
  const auto wireGateway = [&](MqttGateway& made) {
    made.onNotice = [&messages](const std::string& text) { messages.Add(text); };
    made.onStatus = [&](const MqttStatus& status, const std::string& message) {
      // A broker lost or not reached is a warning; refused for good, an error.
      const bool trouble = status.state == MqttState::Refused || !status.reason.empty();
      messages.Add(message, status.state == MqttState::Refused ? Priority::Error
                            : trouble                          ? Priority::Warning
                                                               : Priority::Info);
      if (events == nullptr) return;
      EventLine event(session.host.Loop().NowMs(), "mqtt");
      event.Text("broker", status.broker).Text("state", MqttStateName(status.state));
      if (!status.reason.empty()) event.Text("reason", status.reason);
      events->Add(event.Line());
    };
  };
  std::unique_ptr<MqttGateway> gateway;
  const MqttConfig& mqtt = session.sections.mqtt;
  const bool brokerRequired = options.mqttRequired || mqtt.required;
  if (options.mqtt || options.mqttRequired || mqtt.present) {
    gateway = std::make_unique<MqttGateway>(mqtt, session.host, *session.runner);
    wireGateway(*gateway);
    std::string error;
    if (!gateway->Start(error)) {
      Say(Priority::Error, error);
      return kExitUsage;
    }
  }
  std::unique_ptr<qvweb::WebView> web;
  const HttpConfig& http = session.sections.http;
  if (!options.http.empty() || http.present) {
    web = std::make_unique<qvweb::WebView>(http, session.host, *session.runner);
    std::string error;
    if (!web->Start(options.http, error)) {
      Say(Priority::Error, error);
      return kExitUsage;
    }
    session.packetSink = [view = web.get()](const qvcap::SummaryLine& line) {
      view->PacketSeen(line, line.direction == qvcap::Direction::ToUnit);
    };
    session.packetsWanted = [view = web.get()](int channel) { return view->WantsPackets(channel); };
    // The gateway's connection and its store on the page and in /metrics (the gateway a reload
    // makes again is the one seen).
    web->Snapshots().AddContributor([&gateway](qvweb::Snapshot& snapshot) { AddGatewayFigures(gateway, snapshot); });
    Say(Priority::Info, "http: serving " + web->Url());
  }
  // Every channel is open: systemd hears that the service is ready, and from now on the loop's own
  // keep-alives. SIGHUP reads the configuration again.
  ServiceNotifier notifier(session.host.Loop());
  notifier.Ready(ServiceStatus(*session.runner, session.host));
  notifier.StartWatchdog();
  Reloader::CatchHangUp();
  Reloader reloader(
      {options.config, options.strict, options.mqtt, session.trace != nullptr, &session.host, session.runner.get(),
       &gateway, &notifier, wireGateway, &session.sections,
       [&web](const GatewayConfig& fresh, std::string& error) { return !web || web->Check(fresh.http, error); }});
  const auto gatewayFailed = [&] { return gateway && gateway->Failed(); };
  // For scripts: a broker that cannot be reached, or is lost, ends the run.
  const auto brokerMissing = [&] {
    return gateway && brokerRequired && gateway->Status().state == MqttState::Connecting &&
           !gateway->Status().reason.empty();
  };
  const uint64_t end =
      options.seconds > 0 ? session.host.Loop().NowMs() + static_cast<uint64_t>(options.seconds * 1000) : 0;
  bool readerGone = false;
  bool valuesDropping = false, captureDropping = false;
  const auto lineLost = [&] { return options.exitOnLineLoss && session.linesLost > 0; };
  // Which tags' values are due in --json-changes lines; made again for the tags of a reload.
  qvhost::TagChanges changes(session.runner->GetConfig().tags);
  uint64_t reloadsSeen = reloader.Applied();
  while (!Interrupted() && !readerGone && !lineLost() && !gatewayFailed() && !brokerMissing() &&
         reloader.Failure().empty() && (end == 0 || session.host.Loop().NowMs() < end)) {
    if (reloader.Step()) session.runner->Scan();
    if (reloader.Applied() != reloadsSeen) {
      reloadsSeen = reloader.Applied();
      changes = qvhost::TagChanges(session.runner->GetConfig().tags);
      if (web) {
        const qvweb::WebView::ReloadSaid said = web->Reloaded(session.sections.http);
        if (!said.notice.empty()) Say(Priority::Notice, said.notice);
        if (!said.warning.empty()) Say(Priority::Warning, "warning: " + said.warning);
      } else if (session.sections.http.present) {
        Say(Priority::Warning, "warning: http: an [http] section takes effect when run is started again");
      }
    }
    session.host.Loop().RunFor(session.runner->GetConfig().scanMs, [&] {
      return Interrupted() || lineLost() || gatewayFailed() || brokerMissing() || reloader.Due();
    });
    notifier.Status(reloader.Status());
    if (gateway) gateway->Publish();
    if (table) {
      PrintTable(*session.runner, session.host, messages, gateway.get());
    } else {
      PrintJson(valuesOut, *session.runner, session.host.Loop().NowMs(), options.jsonChanges ? &changes : nullptr);
      SayDropped(valuesOut, captureOut ? "standard error" : "standard output", "lines", valuesDropping, messages);
    }
    if (captureOut) SayDropped(out, "standard output", "capture records", captureDropping, messages);
    // As other filters do, the run ends when its reader has gone.
    readerGone = table ? !Flushed(values) : valuesOut.Failed();
  }
  if (!table) {
    if (!readerGone) AddStatistics(errors, session);
    session.host.CloseAll();
    if (session.capture) session.capture->FlushAll();
    if (!readerGone) EndOutput(errors, out, captureOut);
  } else if (!readerGone) {
    for (const qvhost::ChannelConfig& channel : session.runner->GetConfig().channels) {
      PrintStatistics(stdout, session.host, session.runner->ChannelNumber(channel.name), channel.name);
    }
    std::fflush(stdout);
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
  if (brokerMissing()) {
    Say(Priority::Error, "mqtt: the broker at " + gateway->Status().broker + " is required and " +
                             (gateway->Status().everConnected ? "was " : "cannot be reached: ") +
                             gateway->Status().reason);
    gateway->Stop();
    return kExitBroker;
  }
  if (gateway) gateway->Stop();
  if (web) {
    session.packetSink = nullptr;
    session.packetsWanted = nullptr;
    web.reset();
  }
  if (lineLost()) return kExitLineLost;
  return Interrupted() ? StopExitCode() : kExitOk;
}

// A tag that is not in the file, or a value that does not fit the tag, is a usage error: found
// before the line is opened, so that it is not hidden behind a line that does not answer.
static bool CheckTagAndValue(const OneShotOptions& options, bool isWrite) {
  GatewayConfig config;
  std::string error;
  if (!LoadGatewayConfig(options.config, config, error)) return true;  // reported when the session starts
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
  // Uses the session's runner, so it may be called only after StartSession has succeeded.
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
  RefusalWatch refusals;  // before the session: its ports feed the watch until they close
  Session session;
  if (!StartSession(session, options.config, options.strict, options.trace, "", nullptr, options.capture, options.tag,
                    false, nullptr, &refusals)) {
    return Interrupted() ? kExitInterrupted : kExitUsage;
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
  // Refusals the tag's unit gives from here on are this request's.
  const int channel = session.runner->ChannelNumber(tag->channel);
  const uint8_t address = tag->unit == "system" ? 0 : static_cast<uint8_t>(std::atoi(tag->unit.c_str()));
  const uint32_t refusedBefore = refusals.Refusals(channel, address);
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
    // The driver ends a request its unit refused with the code of how it ended (a refused parameter
    // write: 21, no answer); the line says what happened.
    const uint32_t refused = refusals.Refusals(channel, address) - refusedBefore;
    if (refused > 0) {
      std::fprintf(
          stderr, "quorvane: tag %s: the unit refused the request (%u %s on the line; the driver's code: %s)\n",
          options.tag.c_str(), refused, refused == 1 ? "refusal" : "refusals", qvhost::DriverErrorText(result).c_str());
    } else {
      std::fprintf(stderr, "quorvane: tag %s: %s\n", options.tag.c_str(), qvhost::DriverErrorText(result).c_str());
    }
    return DriverErrorExit(result);
  }
  if (isWrite) {
    std::string raw;
    const std::string written = qvhost::WrittenText(*tag, options.value);
    if (tag->engineering.ShapesValue() && qvhost::RawWriteText(*tag, options.value, raw, error)) {
      std::printf("%s = %s written (raw %s)\n", options.tag.c_str(), options.value.c_str(), raw.c_str());
    } else {
      std::printf("%s = %s written\n", options.tag.c_str(), written.c_str());
    }
  } else {
    const qvhost::TagValue& value = session.runner->Values().at(options.tag);
    std::printf("%s\n", (options.raw ? value.raw : value.text).c_str());
  }
  return kExitOk;
}

int Read(const OneShotOptions& options) { return OneShot(options, false); }
int Write(const OneShotOptions& options) { return OneShot(options, true); }

}  // namespace qvcmd
