// `quorvane sniff`: listens to a line without ever writing to it (a second serial adapter on the
// wire, or a device server's monitor port) and records what passes, both ways, with the direction
// of each packet guessed from the exchange.
#include <cstdio>
#include <string>

#include "capture/line_tap.h"
#include "commands.h"
#include "event_loop.h"
#include "interrupt.h"
#include "ports.h"

namespace qvcmd {
namespace {

// Bytes held this long without more coming are all there is of that packet.
constexpr uint32_t kQuietMs = 200;

}  // namespace

int Sniff(const SniffOptions& options) {
  CatchInterrupts();
  FILE* say = options.capture == "-" ? stderr : stdout;
  std::string error;
  qvcap::PcapngWriter capture;
  // Opening a FIFO waits for its reader; Ctrl-C and SIGTERM end that wait.
  if (!options.capture.empty() && !capture.Open(options.capture, error)) {
    if (Interrupted()) return StopExitCode();
    std::fprintf(stderr, "quorvane sniff: %s\n", error.c_str());
    return kExitUsage;
  }
  qvcap::LineTap tap(options.capture.empty() ? nullptr : &capture, [&](const qvcap::SummaryLine& line) {
    if (!options.verbose) return;
    std::fprintf(say, "%s %s  | %s\n", qvcap::WallClockText(line.microseconds).c_str(), line.text.c_str(),
                 qvcap::HexBytes(line.bytes, line.length).c_str());
    std::fflush(say);
  });
  // The port is only ever read.
  qvhost::Port port;
  qvhost::PortSettings settings;
  settings.baud = options.baud;
  if (!port.Open(options.port, settings, error) || !port.WaitConnected(error)) {
    std::fprintf(stderr, "quorvane sniff: %s\n", error.c_str());
    return kExitUsage;
  }
  std::fprintf(say, "listening on %s\n", options.port.c_str());
  std::fflush(say);
  qvhost::EventLoop loop;
  const int quiet = loop.CreateTimer([&] { tap.SniffQuiet(options.channel); });
  bool gone = false;
  loop.WatchReadable(port.Fd(), [&] {
    uint8_t buffer[512];
    const int got = port.Read(buffer, sizeof buffer);
    if (got > 0) {
      tap.Sniffed(options.channel, buffer, static_cast<size_t>(got));
      loop.StartTimer(quiet, kQuietMs);
    } else if (got < 0) {
      gone = true;
      loop.Unwatch(port.Fd());
    }
  });
  const uint64_t limit = options.seconds > 0 ? static_cast<uint64_t>(options.seconds * 1000) : 0;
  while (!Interrupted() && !gone && (limit == 0 || loop.NowMs() < limit)) {
    loop.RunFor(100, [&] { return Interrupted() || gone; });
  }
  tap.FlushAll();
  if (gone) std::fprintf(stderr, "quorvane sniff: the line %s is gone\n", options.port.c_str());
  return Interrupted() ? StopExitCode() : kExitOk;
}

}  // namespace qvcmd
