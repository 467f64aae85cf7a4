// Telling systemd how the service is doing: ready, reloading, stopping, a status line and the
// watchdog's keep-alive, each a datagram to the socket NOTIFY_SOCKET names (a path, or "@name" in
// the abstract namespace). Without NOTIFY_SOCKET every call does nothing.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <deque>
#include <string>

#include "event_loop.h"
#include "host.h"
#include "tags.h"

namespace qvcmd {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A socket name that cannot be used is said
  // once on standard error and the notifier stays silent.
  explicit ServiceNotifier(qvhost::EventLoop& loop);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Active() const { return socket_ >= 0; }
  // READY=1, with the status line.
  void Ready(const std::string& status);
  // RELOADING=1 with the monotonic time, as systemd asks of a reload.
  void Reloading();
  void Stopping();
  // STATUS=..., sent only when it differs from the last one sent.
  void Status(const std::string& status);
  // Keep-alives at half the interval systemd asked for, from a timer of the event loop: a loop that
  // stops running stops them. Nothing when WATCHDOG_USEC is not set, or WATCHDOG_PID names another
  // process.
  void StartWatchdog();
  uint32_t KeepAliveMs() const { return keepAliveMs_; }

  // Test hook: with QUORVANE_TEST_STALL_MS=N in the environment, SIGUSR2 makes the event loop stall
  // (sleep in one of its callbacks) for N ms, so a test can see the keep-alives stop.
  static constexpr uint32_t kStallCheckMs = 20;

 private:
  bool Send(const std::string& message);
  bool SendInOrder(const std::string& message);
  void KeepAlive();
  void StallIfAsked();
  qvhost::EventLoop& loop_;
  int socket_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  uint32_t keepAliveMs_ = 0;
  int keepAliveTimer_ = -1;
  uint32_t stallMs_ = 0;
  int stallTimer_ = -1;
  std::string lastStatus_;
  static constexpr size_t kUnsentKept = 8;
  std::deque<std::string> unsent_;
};

// "lines up 2 of 2, units on line 3 of 4": what STATUS= says of a running gateway.
std::string ServiceStatus(const qvhost::TagRunner& runner, const qvhost::Host& host);

}  // namespace qvcmd
