// A line on a clock the test sets: the host's event loop on a virtual millisecond clock, its channel
// a loopback TCP connection to the unit simulator served on the same loop. Loopback delivers what is
// sent before the send returns, so every exchange happens at the virtual times the host and the
// driver choose, however fast or slow the machine runs.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "sim_endpoint.h"
#include "tags.h"
#include "unitsim/simulator.h"

namespace hostrt {

class VirtualLine {
 public:
  VirtualLine() : sim(17) {
    host.Loop().UseClock([this] { return now; });
  }
  ~VirtualLine() {
    runner.reset();
    host.CloseAll();
    endpoint.reset();
    if (server_ >= 0) close(server_);
    if (listener_ >= 0) close(listener_);
  }
  VirtualLine(const VirtualLine&) = delete;
  VirtualLine& operator=(const VirtualLine&) = delete;

  // Listens on a free loopback port; the channel's port name is then Port().
  bool Listen(std::string& error) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error = "cannot listen on loopback";
      return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
  }
  std::string Port() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // Starts the tag layer on the configuration (its channel's port is set to this line) and serves
  // the simulator on the connection the channel made.
  bool Start(qvhost::Config config, std::string& error) {
    if (!host.Attach(error)) return false;
    for (qvhost::ChannelConfig& channel : config.channels) channel.port = Port();
    runner = std::make_unique<qvhost::TagRunner>(host, std::move(config));
    if (!runner->Start(error)) return false;
    server_ = accept(listener_, nullptr, nullptr);
    if (server_ < 0) {
      error = "the channel did not connect";
      return false;
    }
    endpoint = std::make_unique<qvcmd::SimEndpoint>(host.Loop(), sim, false);
    endpoint->Attach(server_);
    return true;
  }

  // Moves the clock on by ms, a millisecond at a time, running what falls due.
  void Advance(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      ++now;
      host.Loop().RunOnce(0);
    }
  }
  // Scans at the configuration's scan rate until done() holds; false after limitMs.
  bool ScanUntil(const std::function<bool()>& done, uint64_t limitMs) {
    const uint64_t end = now + limitMs;
    while (now < end) {
      runner->Scan();
      for (uint32_t i = 0; i < runner->GetConfig().scanMs && now < end; ++i) {
        Advance(1);
        if (done()) return true;
      }
    }
    return done();
  }

  uint64_t now = 1000;
  qvsim::Simulator sim;
  qvhost::Host host;
  std::unique_ptr<qvcmd::SimEndpoint> endpoint;
  std::unique_ptr<qvhost::TagRunner> runner;

 private:
  int listener_ = -1;
  int server_ = -1;
  int port_ = 0;
};

// A channel "line" with these units and an integer tag for each (unit, word): "u<unit>.w<word>".
inline qvhost::Config WordTags(const std::vector<std::string>& units, const std::vector<std::pair<int, int>>& words) {
  qvhost::Config config;
  qvhost::ChannelConfig channel;
  channel.name = "line";
  channel.units = units;
  config.channels.push_back(channel);
  for (const auto& [unit, word] : words) {
    qvhost::TagConfig tag;
    tag.name = "u" + std::to_string(unit) + ".w" + std::to_string(word);
    tag.channel = "line";
    tag.unit = std::to_string(unit);
    tag.word = word;
    config.tags.push_back(tag);
  }
  return config;
}

}  // namespace hostrt
