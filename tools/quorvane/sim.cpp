#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

#include "commands.h"
#include "sim_endpoint.h"

namespace qvcmd {
namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ParseUnits(const std::string& text, std::vector<int>& addresses) {
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    char* end = nullptr;
    long address = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || address < 1 || address > 254) return false;
    addresses.push_back(static_cast<int>(address));
  }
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

bool ApplyFaultRates(const std::vector<std::string>& items, qvsim::FaultSettings& faults) {
  for (const std::string& item : items) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) return false;
    char* end = nullptr;
    const std::string rateText = item.substr(equals + 1);
    const double rate = std::strtod(rateText.c_str(), &end);
    if (rateText.empty() || *end != '\0' || rate < 0 || rate > 1) return false;
    bool known = false;
    for (size_t i = 0; i < qvsim::kFaultCount; ++i) {
      if (FaultOptionName(static_cast<qvsim::Fault>(i)) == item.substr(0, equals)) {
        faults.SetRate(static_cast<qvsim::Fault>(i), rate);
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

int Listen(const std::string& address, int port, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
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

}  // namespace

int Sim(const SimOptions& options) {
  std::vector<int> addresses;
  if (!ParseUnits(options.units, addresses)) {
    std::fprintf(stderr, "quorvane sim: --units takes addresses 1 to 254, comma separated\n");
    return kExitUsage;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  qvsim::Simulator sim(options.seed);
  sim.faults.SetAllRates(options.faultRate);
  if (!ApplyFaultRates(options.faults, sim.faults)) {
    std::fprintf(stderr, "quorvane sim: --fault takes NAME=RATE with a fault name and a rate from 0 to 1\n");
    return kExitUsage;
  }
  if (options.answerDelayMs >= 0) sim.answerDelayMs = static_cast<uint32_t>(options.answerDelayMs);
  PopulateUnits(sim, addresses);
  qvhost::EventLoop loop;
  SimEndpoint endpoint(loop, sim, options.verbose, options.baud, options.packing);
  std::string error;
  // With the capture on standard output, everything else goes to standard error.
  FILE* say = options.capture == "-" ? stderr : stdout;
  endpoint.SummariesTo(say);
  qvcap::PcapngWriter capture;
  if (!options.capture.empty()) {
    if (!capture.Open(options.capture, error)) {
      std::fprintf(stderr, "quorvane sim: %s\n", error.c_str());
      return kExitUsage;
    }
    endpoint.CaptureTo(&capture);
  }
  Pty pty;
  int listener = -1;
  if (!options.pty.empty()) {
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
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      // Bytes go to the master as the line gives them, as a device server forwards them: a paced
      // answer leaves in small writes (each byte, or each piece with --packing), which Nagle's
      // algorithm would hold for the master's ACK.
      int noDelay = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      if (endpoint.attached()) {
        close(client);  // one master at a time
        return;
      }
      endpoint.onClosed = [client] { close(client); };
      endpoint.Attach(client);
    });
    std::fprintf(say, "serving units %s on tcp:%s:%d\n", options.units.c_str(), options.bind.c_str(), options.tcpPort);
  }
  std::fflush(say);
  const uint32_t limit = options.seconds > 0 ? static_cast<uint32_t>(options.seconds * 1000) : 0;
  while (!g_stop && (limit == 0 || loop.NowMs() < limit)) {
    loop.RunFor(100, [] { return g_stop != 0; });
  }
  if (listener >= 0) close(listener);
  endpoint.FlushCapture();
  std::fprintf(say, "requests %u, answers %u, bad frames %u\n", sim.counters.requests, sim.counters.answers,
               sim.counters.badFrames);
  std::fprintf(say, "bytes to the units %llu, to the master %llu\n",
               static_cast<unsigned long long>(endpoint.bytesToUnits()),
               static_cast<unsigned long long>(endpoint.bytesToMaster()));
  for (size_t i = 0; i < qvsim::kFaultCount; ++i) {
    if (sim.counters.faults[i] != 0) {
      std::fprintf(say, "fault %s: %u\n", FaultOptionName(static_cast<qvsim::Fault>(i)).c_str(),
                   sim.counters.faults[i]);
    }
  }
  return kExitOk;
}

}  // namespace qvcmd
