#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "capture/line_tap.h"
#include "commands.h"
#include "host.h"
#include "tags.h"

namespace qvcmd {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Opens the trace destination; null for none.
FILE* OpenTrace(const std::string& trace) {
  if (trace.empty()) return nullptr;
  if (trace == "-") return stdout;
  FILE* file = std::fopen(trace.c_str(), "a");
  if (file == nullptr) std::fprintf(stderr, "quorvane: cannot write trace file %s\n", trace.c_str());
  return file;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void PrintTable(const qvhost::TagRunner& runner, const qvhost::Host& host, bool clear) {
  if (clear) std::printf("\033[H\033[2J");
  std::printf("%-24s %-16s %-6s %s\n", "TAG", "VALUE", "ERROR", "READS");
  for (const auto& [name, value] : runner.Values()) {
    std::printf("%-24s %-16s %-6d %llu\n", name.c_str(), value.text.c_str(), value.error,
                static_cast<unsigned long long>(value.reads));
  }
  (void)host;
  std::fflush(stdout);
}

void PrintJson(FILE* out, const qvhost::TagRunner& runner, uint64_t nowMs) {
  for (const auto& [name, value] : runner.Values()) {
    std::fprintf(out, "{\"t\":%llu,\"tag\":\"%s\",\"value\":\"%s\",\"error\":%d,\"reads\":%llu}\n",
                 static_cast<unsigned long long>(nowMs), JsonEscape(name).c_str(), JsonEscape(value.text).c_str(),
                 value.error, static_cast<unsigned long long>(value.reads));
  }
  std::fflush(out);
}

struct Session {
  // The capture outlives the host, whose ports feed it until they close.
  qvcap::PcapngWriter captureFile;
  std::unique_ptr<qvcap::LineTap> capture;
  qvhost::Host host;
  std::unique_ptr<qvhost::TagRunner> runner;
  FILE* trace = nullptr;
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
bool StartSession(Session& session, const std::string& configPath, const std::string& trace,
                  const std::string& logDirectory, const std::string& capture = "") {
  std::string error;
  qvhost::Config config;
  if (!qvhost::LoadConfig(configPath, config, error) || !session.host.LoadIni(configPath, error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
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
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
  }
  session.runner = std::make_unique<qvhost::TagRunner>(session.host, config);
  if (!session.runner->Start(error)) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
  }
  if (session.trace) {
    for (int channel : session.host.channels) session.host.EnableTrace(channel, 0);
  }
  return true;
}

const qvhost::TagConfig* FindTag(const qvhost::Config& config, const std::string& name) {
  for (const qvhost::TagConfig& tag : config.tags) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

// Waits until the tag's unit has finished its init sequence; returns its driver error, or -1.
int32_t WaitForUnit(Session& session, const qvhost::TagConfig& tag, double seconds) {
  const std::string key = tag.channel + "/" + tag.unit;
  int32_t result = -1;
  session.host.Loop().RunFor(static_cast<uint32_t>(seconds * 1000), [&] {
    auto found = session.runner->UnitInitResults().find(key);
    result = found == session.runner->UnitInitResults().end() ? -1 : found->second;
    return result != -1 || g_interrupted;
  });
  return result;
}

}  // namespace

int Run(const RunOptions& options) {
  if (options.capture == "-" && options.trace == "-") {
    std::fprintf(stderr, "quorvane run: the capture and the trace cannot both go to standard output\n");
    return kExitUsage;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  Session session;
  if (!StartSession(session, options.config, options.trace, options.logDirectory, options.capture)) return kExitUsage;
  // With the capture on standard output, the values go to standard error.
  FILE* values = options.capture == "-" ? stderr : stdout;
  const bool table = !options.json && values == stdout && isatty(STDOUT_FILENO) && session.trace != stdout;
  const uint64_t end = options.seconds > 0 ? session.host.Loop().NowMs() + static_cast<uint64_t>(options.seconds * 1000) : 0;
  const uint32_t scan = session.runner->GetConfig().scanMs;
  while (!g_interrupted && (end == 0 || session.host.Loop().NowMs() < end)) {
    session.runner->Scan();
    session.host.Loop().RunFor(scan, [] { return g_interrupted != 0; });
    if (table) {
      PrintTable(*session.runner, session.host, true);
    } else {
      PrintJson(values, *session.runner, session.host.Loop().NowMs());
    }
  }
  return kExitOk;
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
  uint8_t buffer[512];
  int16_t length = 0;
  if (isWrite && !qvhost::EncodeValue(tag->dataType, options.value, buffer, length)) {
    std::fprintf(stderr, "quorvane: tag %s: '%s' is not a value of its type\n", options.tag.c_str(),
                 options.value.c_str());
    return false;
  }
  return true;
}

static int OneShot(const OneShotOptions& options, bool isWrite) {
  if (!CheckTagAndValue(options, isWrite)) return kExitUsage;
  Session session;
  if (!StartSession(session, options.config, options.trace, "", options.capture)) return kExitUsage;
  const qvhost::TagConfig* tag = FindTag(session.runner->GetConfig(), options.tag);
  if (tag == nullptr) {
    std::fprintf(stderr, "quorvane: no tag '%s' in %s\n", options.tag.c_str(), options.config.c_str());
    return kExitUsage;
  }
  int32_t unitResult = WaitForUnit(session, *tag, options.timeoutSeconds);
  if (unitResult == -1) {
    std::fprintf(stderr, "quorvane: unit %s did not finish its start-up in time\n", tag->unit.c_str());
    return kExitTimeout;
  }
  if (unitResult != 0) {
    std::fprintf(stderr, "quorvane: unit %s: driver error %d\n", tag->unit.c_str(), unitResult);
    return kExitDriver;
  }
  int32_t result = -1;
  bool done = false;
  std::string error;
  if (isWrite) {
    if (!session.runner->Write(options.tag, options.value, [&](int32_t code) { result = code; done = true; }, error)) {
      std::fprintf(stderr, "quorvane: %s\n", error.c_str());
      return kExitUsage;
    }
  } else {
    session.runner->Scan();
  }
  session.host.Loop().RunFor(static_cast<uint32_t>(options.timeoutSeconds * 1000), [&] {
    if (!isWrite) {
      const qvhost::TagValue& value = session.runner->Values().at(options.tag);
      if (value.reads > 0) {
        result = value.error;
        done = true;
      }
    }
    return done || g_interrupted;
  });
  if (!done) {
    std::fprintf(stderr, "quorvane: no answer in %.0f s\n", options.timeoutSeconds);
    return kExitTimeout;
  }
  if (result != 0) {
    std::fprintf(stderr, "quorvane: driver error %d\n", result);
    return kExitDriver;
  }
  if (!isWrite) std::printf("%s\n", session.runner->Values().at(options.tag).text.c_str());
  return kExitOk;
}

int Read(const OneShotOptions& options) { return OneShot(options, false); }
int Write(const OneShotOptions& options) { return OneShot(options, true); }

}  // namespace qvcmd
