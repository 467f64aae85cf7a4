/*
 * Runs the unit simulator as a command: it checks the options, fills a simulator with units and
 * serves them on a pseudo-terminal or a TCP listener until a time limit or a stop signal, then
 * prints totals. One SimEndpoint carries the bytes, driven by an event loop. Over TCP, the accept
 * callback, the idle timer and the endpoint's close callback share the current master's
 * descriptor, which is -1 while nobody is connected and so decides whether a newcomer is let in.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "capture/line_tap.h"
#include "commands.h"
#include "interrupt.h"
#include "sim_endpoint.h"

namespace qvcmd {
namespace {

// Addresses 1 to 254, comma separated, each once; false with the reason.
bool ParseUnits(const std::string& text, std::vector<int>& addresses, std::string& error) {
  // An empty item between commas is refused, but getline yields none after a final comma, so
  // "1,2," reads as units 1 and 2. Empty text yields no items at all and is caught after the loop.
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    char* end = nullptr;
    long address = std::strtol(item.c_str(), &end, 10);
    // The test on end refuses trailing characters, as in "12x". A number too large for a long
    // comes back clamped and fails the range test.
    if (item.empty() || *end != '\0' || address < 1 || address > 254) {
      error = "--units takes addresses 1 to 254, comma separated: '" + item + "' is not one";
      return false;
    }
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
      error = "--units: " + item + " is listed twice";
      return false;
    }
    addresses.push_back(static_cast<int>(address));
  }
  if (addresses.empty()) error = "--units takes addresses 1 to 254, comma separated";
  return !addresses.empty();
}

// A fault's name on the command line: its name with hyphens, "bad-check-byte".
std::string FaultOptionName(qvsim::Fault fault) {
  std::string name = qvsim::FaultName(fault);
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name;
}

std::string FaultNames() {
  std::string names;
  for (size_t i = 0; i < qvsim::kFaultCount; ++i) {
    names += (i ? ", " : "") + FaultOptionName(static_cast<qvsim::Fault>(i));
  }
  return names;
}

// --fault NAME=RATE, each one kind at its own rate; false with the reason.
bool ApplyFaultRates(const std::vector<std::string>& items, qvsim::FaultSettings& faults, std::string& error) {
  for (const std::string& item : items) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      error = "--fault takes NAME=RATE, not '" + item + "'";
      return false;
    }
    char* end = nullptr;
    const std::string rateText = item.substr(equals + 1);
    const double rate = std::strtod(rateText.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused: every comparison
    // with it is false.
    if (rateText.empty() || *end != '\0' || !(rate >= 0 && rate <= 1)) {
      error = "--fault " + item + ": the rate '" + rateText + "' is not a number from 0 to 1";
      return false;
    }
    bool known = false;
    for (size_t i = 0; i < qvsim::kFaultCount; ++i) {
      // Names are compared in their hyphenated form, the same one FaultNames lists in the error,
      // so a name copied from that message is accepted.
      if (FaultOptionName(static_cast<qvsim::Fault>(i)) == item.substr(0, equals)) {
        faults.SetRate(static_cast<qvsim::Fault>(i), rate);
        known = true;
      }
    }
    if (!known) {
      error = "--fault " + item + ": no fault '" + item.substr(0, equals) + "' (the faults are " + FaultNames() + ")";
      return false;
    }
  }
  return true;
}

// Used only for messages, so a failed lookup gives "?" instead of an error.
std::string PeerName(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

int Listen(const std::string& address, int port, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  // Lets a restarted simulator bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 1) != 0) {
    error = "cannot listen on " + address + ":" + std::to_string(port);
    close(fd);
    return -1;
  }
  return fd;
}

// The port a listener took: the one asked for, or the one the kernel chose for port 0.
int BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
  return ntohs(local.sin_port);
}

}  // namespace

int Sim(const SimOptions& options) {
  std::vector<int> addresses;
  std::string error;
  if (!ParseUnits(options.units, addresses, error)) {
    std::fprintf(stderr, "quorvane sim: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.packingGiven && options.baud == 0) {
    std::fprintf(stderr, "quorvane sim: --packing needs --baud: it packs the answers of a paced line\n");
    return kExitUsage;
  }
  // Comes before the capture is opened, since that can block and a signal has to be able to end
  // the wait.
  CatchInterrupts();
  qvsim::Simulator sim(options.seed);
  sim.faults.SetShareOfFaultyAnswers(options.faultRate);
  if (!ApplyFaultRates(options.faults, sim.faults, error)) {
    std::fprintf(stderr, "quorvane sim: %s\n", error.c_str());
    return kExitUsage;
  }
  // A negative delay leaves the simulator's own default in place.
  if (options.answerDelayMs >= 0) sim.answerDelayMs = static_cast<uint32_t>(options.answerDelayMs);
  // Word w of unit a starts as a * 1000 + w, cut to 16 bits, so a value read back shows its
  // origin: word 5 of unit 3 starts as 3005. ParseUnits has already kept the addresses within a
  // byte.
  PopulateUnits(sim, addresses);
  qvhost::EventLoop loop;
  SimEndpoint endpoint(loop, sim, options.verbose, options.baud, options.packing);
  // With the capture on standard output, everything else goes to standard error.
  FILE* say = options.capture == "-" ? stderr : stdout;
  endpoint.SummariesTo(say);
  // What -v says besides the packets: the faults injected, the masters that come and go.
  const auto tell = [&](const std::string& text) {
    if (!options.verbose) return;
    std::fprintf(say, "%s %s\n", qvcap::WallClockText(qvcap::WallClockMicroseconds()).c_str(), text.c_str());
    std::fflush(say);
  };
  if (options.verbose) {
    // Set only with -v; tell would drop the text otherwise.
    sim.onFault = [&](qvsim::Fault fault, uint8_t address) {
      tell("fault " + FaultOptionName(fault) + " injected on unit " + std::to_string(address));
    };
  }
  qvcap::PcapngWriter capture;
  if (!options.capture.empty()) {
    // Opening a FIFO waits for its reader; Ctrl-C and SIGTERM end that wait.
    if (!capture.Open(options.capture, error)) {
      if (Interrupted()) return StopExitCode();
      std::fprintf(stderr, "quorvane sim: %s\n", error.c_str());
      return kExitUsage;
    }
    endpoint.CaptureTo(&capture);
  }
  Pty pty;
  int listener = -1;
  int client = -1;
  std::string clientName;
  // Zero turns the idle check off: the timer is then not started on a connection.
  const uint64_t idleMs = static_cast<uint64_t>(options.idleSeconds * 1000);
  int idleCheck = -1;
  // Closes the current master from this side. The endpoint is detached first so that the loop no
  // longer watches the descriptor when it is closed. Without a master it does nothing, which lets
  // the shutdown call it in either mode.
  const auto dropClient = [&](const std::string& why) {
    if (client < 0) return;
    endpoint.Detach();
    close(client);
    client = -1;
    loop.StopTimer(idleCheck);
    tell("master " + clientName + " " + why);
  };
  // A master that sends nothing for idleMs gives up the line, so that a silent client cannot keep
  // the one master's place for good.
  idleCheck = loop.CreateTimer([&] {
    if (client < 0 || idleMs == 0) return;
    // The timer is not restarted on every read; it works out the silence when it fires and sleeps
    // for the remainder. With a 30 s limit and a last byte 20 s after connecting, it fires at 30
    // s, finds 10 s of quiet and waits 20 s more, closing at 50 s.
    const uint64_t quiet = loop.NowMs() - endpoint.lastReadMs();
    if (quiet >= idleMs) {
      dropClient("sent nothing for " + std::to_string(idleMs / 1000) + " s: closed");
      return;
    }
    loop.StartTimer(idleCheck, static_cast<uint32_t>(idleMs - quiet));
  });
  if (!options.pty.empty()) {
    // Open must succeed first, because Link points at the slave path that Open finds.
    if (!pty.Open(error) || !pty.Link(options.pty, error)) {
      std::fprintf(stderr, "quorvane sim: %s\n", error.c_str());
      return kExitUsage;
    }
    endpoint.Attach(pty.master());
    std::fprintf(say, "serving units %s on %s (%s)\n", options.units.c_str(), options.pty.c_str(),
                 pty.slavePath().c_str());
  } else {
    listener = Listen(options.bind, options.tcpPort, error);
    if (listener < 0) {
      std::fprintf(stderr, "quorvane sim: %s\n", error.c_str());
      return kExitUsage;
    }
    loop.WatchReadable(listener, [&] {
      const int accepted = accept(listener, nullptr, nullptr);
      if (accepted < 0) return;
      // Bytes go to the master as the line gives them, as a device server forwards them: a paced
      // answer leaves in small writes (each byte, or each piece with --packing), which Nagle's
      // algorithm would hold for the master's ACK.
      int noDelay = 1;
      setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      // A second master is accepted and closed at once, so it learns that the line is taken
      // instead of sitting connected in the listen queue with no answer.
      if (client >= 0) {
        tell("second master " + PeerName(accepted) + " closed at once: " + clientName + " has the line");
        close(accepted);  // one master at a time
        return;
      }
      client = accepted;
      clientName = PeerName(accepted);
      tell("master " + clientName + " connected");
      // The endpoint calls this after detaching itself, on end of file or a read error, so only
      // the descriptor, the client state and the idle timer are left to clear. Setting client to
      // -1 frees the place for the next master.
      endpoint.onClosed = [&] {
        close(client);
        client = -1;
        loop.StopTimer(idleCheck);
        tell("master " + clientName + " closed the connection");
      };
      endpoint.Attach(client);
      if (idleMs > 0) loop.StartTimer(idleCheck, static_cast<uint32_t>(idleMs));
    });
    // BoundPort is asked instead of repeating the option, so that with port 0 the line shows the
    // port a master must connect to.
    std::fprintf(say, "serving units %s on tcp:%s:%d\n", options.units.c_str(), options.bind.c_str(),
                 BoundPort(listener));
  }
  // Output to a pipe is block buffered; without this flush, a script waiting for the "serving"
  // line might not see it while the simulator runs.
  std::fflush(say);
  // A limit of 0 means no end but a signal. The limit is compared between runs of the loop, so the
  // stop can come somewhat after the exact time.
  const uint32_t limit = options.seconds > 0 ? static_cast<uint32_t>(options.seconds * 1000) : 0;
  while (!Interrupted() && (limit == 0 || loop.NowMs() < limit)) {
    loop.RunFor(100, [] { return Interrupted(); });
  }
  // No callbacks run from here on, so the master is let go by hand; with a pseudo-terminal there
  // is no client and this does nothing.
  dropClient("let go: the simulator stops");
  loop.DeleteTimer(idleCheck);
  if (listener >= 0) close(listener);
  // Must run while the capture writer still exists, and after the last bytes have passed.
  endpoint.FlushCapture();
  std::fprintf(say, "requests %u, answers %u, bad frames %u\n", sim.counters.requests, sim.counters.answers,
               sim.counters.badFrames);
  std::fprintf(say, "bytes to the units %llu, to the master %llu\n",
               static_cast<unsigned long long>(endpoint.bytesToUnits()),
               static_cast<unsigned long long>(endpoint.bytesToMaster()));
  // Kinds that never occurred are left out, so a run without faults prints no fault lines.
  for (size_t i = 0; i < qvsim::kFaultCount; ++i) {
    if (sim.counters.faults[i] != 0) {
      std::fprintf(say, "fault %s: %u\n", FaultOptionName(static_cast<qvsim::Fault>(i)).c_str(),
                   sim.counters.faults[i]);
    }
  }
  // A stop by signal is told apart from a time limit that ran out, which counts as success.
  return Interrupted() ? StopExitCode() : kExitOk;
}

}  // namespace qvcmd
