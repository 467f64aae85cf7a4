// `quorvane scan`: asks each address of a line for its status word, with a short time-out of its
// own, and lists the units that answer with their mode, as Modbus scanners do for slave ids. It
// speaks to the line directly (a status request is one packet and changes nothing in a unit), and
// only once it has heard that no other master is talking there.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/zmrp_decode.h"
#include "capture/zmrp_framer.h"
#include "commands.h"
#include "event_loop.h"
#include "interrupt.h"
#include "line_output.h"
#include "ports.h"
#include "wire/zmrp.h"

namespace qvcmd {
namespace {

constexpr int kLastUnit = 254;
constexpr size_t kStatusRequestBytes = 7;  // two leading zeros, address, control, type, check, trailing zero
constexpr size_t kStatusAnswerBytes = 9;   // the same with the two status data bytes
// How long the line is listened to before the first request: a master that polls its units is heard
// within this (its idle poll period is at most this long by default).
constexpr uint32_t kListenMs = 1000;

// "1-254", "3,17,200", "1-10,20": addresses 1 to 254, each once, in the order given; false with the
// reason.
bool ParseUnitRange(const std::string& text, std::vector<int>& units, std::string& error) {
  std::stringstream stream(text);
  std::string item;
  std::vector<bool> seen(kLastUnit + 1, false);
  while (std::getline(stream, item, ',')) {
    const size_t dash = item.find('-');
    int first = 0, last = 0;
    char extra = 0;
    const bool range = dash != std::string::npos;
    const int read = range ? std::sscanf(item.c_str(), "%d-%d%c", &first, &last, &extra)
                           : std::sscanf(item.c_str(), "%d%c", &first, &extra);
    if (!range) last = first;
    if (read != (range ? 2 : 1) || first < 1 || last > kLastUnit || first > last) {
      error = "--units takes addresses 1 to 254 and ranges such as 1-254, comma separated: '" + item + "' is not one";
      return false;
    }
    for (int unit = first; unit <= last; ++unit) {
      if (seen[static_cast<size_t>(unit)]) {
        error = "--units: " + std::to_string(unit) + " is listed twice";
        return false;
      }
      seen[static_cast<size_t>(unit)] = true;
      units.push_back(unit);
    }
  }
  if (units.empty()) error = "--units names no address";
  return !units.empty();
}

// The status request to one unit: the envelope around no data, its check byte the XOR of address,
// control and type.
std::vector<uint8_t> StatusRequest(uint8_t address) {
  const uint8_t type = static_cast<uint8_t>(qvwire::TypeForExactLength(0));
  std::vector<uint8_t> packet{0, 0, address, qvcap::kCodeStatus, type, 0, 0};
  packet[5] = qvcap::XorOf(packet.data() + 2, 3);
  return packet;
}

// Milliseconds the wire takes for `bytes` at `baud`, 10 bits a byte, rounded up.
uint32_t WireMs(size_t bytes, uint32_t baud) { return static_cast<uint32_t>((bytes * 10 * 1000 + baud - 1) / baud); }

class LineScanner {
 public:
  LineScanner(qvhost::EventLoop& loop, qvhost::Port& port, const ScanOptions& options)
      : loop_(loop), port_(port), output_(loop, port), options_(options), framer_(qvcap::FrameShape::Answer) {
    loop_.WatchReadable(port_.Fd(), [this] { OnReadable(); });
  }
  ~LineScanner() {
    if (port_.Fd() >= 0) loop_.Unwatch(port_.Fd());
  }

  // Listens before anything is sent; false (with the reason) when another master is on the line.
  bool LineIsFree(std::string& reason) {
    loop_.RunFor(kListenMs, [this] { return heard_ > 0 || port_.Gone() || Interrupted(); });
    if (port_.Gone()) {
      reason = port_.IsTcp() ? "the device server closed the connection at once: another master may hold the line "
                               "(does it allow one master?)"
                             : "the line went as it was opened";
      return false;
    }
    if (heard_ > 0) {
      reason = "the line carries traffic (" + std::to_string(heard_) +
               " bytes in the first second): another master is on it; stop it before scanning";
      return false;
    }
    return true;
  }

  // Asks every address, then those that gave no status, up to options.tries times in all.
  void Run(const std::vector<int>& units) {
    std::vector<int> left = units;
    for (int pass = 1; pass <= options_.tries && !left.empty() && !Interrupted(); ++pass) {
      std::vector<int> silent;
      for (size_t i = 0; i < left.size() && !Interrupted() && !port_.Gone(); ++i) {
        asked_ = left[i];
        everAsked_[static_cast<size_t>(asked_)] = true;
        ++requests_;
        Progress(pass, i + 1, left.size());
        if (!Ask(static_cast<uint8_t>(left[i]))) silent.push_back(left[i]);
      }
      left = std::move(silent);
    }
    asked_ = 0;
    if (progressShown_) std::fprintf(stderr, "\r\033[K");
  }

  // Address -> mode, of every unit that answered with its status.
  const std::map<int, unsigned>& Found() const { return found_; }
  uint32_t Requests() const { return requests_; }

 private:
  // One request and the wait for its answer; true once the unit has given its status.
  bool Ask(uint8_t address) {
    const uint32_t baud = std::max<uint32_t>(options_.baud, 1);
    // The driver's own break and pause before a request, 40,000 bits' worth of milliseconds + 1.
    const int breakMs = static_cast<int>(40000 / baud + 1);
    if (!port_.IsTcp()) output_.Break(breakMs, breakMs);
    const std::vector<uint8_t> request = StatusRequest(address);
    if (output_.Write(request.data(), static_cast<int>(request.size())) == 0) return false;
    const uint32_t waitMs = (port_.IsTcp() ? 0 : 2 * static_cast<uint32_t>(breakMs)) +
                            WireMs(kStatusRequestBytes + kStatusAnswerBytes, baud) + options_.timeoutMs;
    loop_.RunFor(waitMs, [&] { return found_.count(address) > 0 || port_.Gone() || Interrupted(); });
    // What is left of a packet cut short belongs to no one.
    framer_.Flush([](qvcap::RecordKind, const uint8_t*, size_t) {});
    return found_.count(address) > 0;
  }

  void OnReadable() {
    uint8_t buffer[256];
    const int got = port_.Read(buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0) loop_.Unwatch(port_.Fd());
      return;
    }
    if (requests_ == 0) {
      heard_ += static_cast<uint32_t>(got);
      return;
    }
    framer_.Feed(buffer, static_cast<size_t>(got), [this](qvcap::RecordKind kind, const uint8_t* bytes, size_t length) {
      if (kind == qvcap::RecordKind::Packet) OnPacket(bytes, length);
    });
  }

  // A status answer from any address that was asked counts, also one that comes late.
  void OnPacket(const uint8_t* bytes, size_t length) {
    qvcap::Envelope answer;
    if (!qvcap::ReadEnvelope(bytes, length, answer) || !answer.checkGood) return;
    const uint8_t control = answer.control;
    const bool refused = (control & qvcap::kRefused) == qvcap::kRefused || (control & qvcap::kAnswerLater) != 0;
    if (refused || (control & qvcap::kStatusPresent) == 0 || answer.dataLength < 2) return;
    if (answer.address < 1 || answer.address > kLastUnit || !everAsked_[answer.address]) return;
    found_[answer.address] = answer.data[1] & 3u;
  }

  // On a terminal, one line that keeps up with the scan.
  void Progress(int pass, size_t at, size_t of) {
    if (!isatty(STDERR_FILENO)) return;
    progressShown_ = true;
    std::fprintf(stderr, "\r\033[Kscanning%s: address %d (%zu of %zu), %zu found", pass > 1 ? " again" : "", asked_, at,
                 of, found_.size());
    std::fflush(stderr);
  }

  qvhost::EventLoop& loop_;
  qvhost::Port& port_;
  qvhost::LineOutput output_;
  const ScanOptions& options_;
  qvcap::ZmrpFramer framer_;
  std::map<int, unsigned> found_;
  uint32_t heard_ = 0;  // bytes heard before the first request
  uint32_t requests_ = 0;
  int asked_ = 0;
  std::vector<bool> everAsked_ = std::vector<bool>(kLastUnit + 1, false);
  bool progressShown_ = false;
};

}  // namespace

int Scan(const ScanOptions& options) {
  std::vector<int> units;
  std::string error;
  if (!ParseUnitRange(options.units, units, error)) {
    std::fprintf(stderr, "quorvane scan: %s\n", error.c_str());
    return kExitUsage;
  }
  CatchInterrupts();
  qvhost::Port port;
  qvhost::PortSettings settings;
  settings.baud = options.baud;
  if (!port.Open(options.port, settings, error)) {
    std::fprintf(stderr, "quorvane scan: %s\n", error.c_str());
    return Interrupted() ? kExitInterrupted : kExitUsage;
  }
  qvhost::EventLoop loop;
  const uint64_t started = loop.NowMs();
  LineScanner scanner(loop, port, options);
  if (!scanner.LineIsFree(error)) {
    if (Interrupted()) return kExitInterrupted;
    std::fprintf(stderr, "quorvane scan: %s: %s\n", options.port.c_str(), error.c_str());
    return kExitUsage;
  }
  scanner.Run(units);
  for (const auto& [address, mode] : scanner.Found()) std::printf("unit %d: mode %u\n", address, mode);
  const double seconds = static_cast<double>(loop.NowMs() - started) / 1000.0;
  std::fprintf(stderr, "quorvane scan: %zu of %zu addresses answered, %u requests, %.1f s%s\n", scanner.Found().size(),
               units.size(), scanner.Requests(), seconds, Interrupted() ? " (interrupted)" : "");
  if (port.Gone()) {
    std::fprintf(stderr, "quorvane scan: the line %s went during the scan\n", options.port.c_str());
    return kExitUsage;
  }
  if (Interrupted()) return kExitInterrupted;
  return scanner.Found().empty() ? kExitTimeout : kExitOk;
}

}  // namespace qvcmd
