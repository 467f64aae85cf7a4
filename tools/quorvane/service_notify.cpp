/*
 * Tells the service manager over a datagram socket named by the environment how the program is
 * doing: ready, reloading, stopping, status text and watchdog keep-alives. State changes pass
 * through a queue that keeps refused messages for a later call, while keep-alives and plain status
 * texts go out directly and are not stored. Without a usable socket the sends return false and the
 * program runs on. Timers on the event loop drive the keep-alives and an optional test stall, so
 * the loop must outlive the notifier.
 */
#include "service_notify.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "journal.h"

namespace qvcmd {
namespace {

// Shared between the signal handler and the loop: the handler may do little more than set a flag,
// so the sleep itself is left to the timer.
volatile std::sig_atomic_t g_stallAsked = 0;

void OnStallSignal(int) { g_stallAsked = 1; }

// A decimal of the environment, or 0 when it is not set or not a number.
uint64_t EnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Trailing characters also give 0, so "500ms" counts as not set.
  if (errno != 0 || *end != '\0') return 0;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(qvhost::EventLoop& loop) : loop_(loop) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return;
  const size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address_.sun_path) {
    Say(Priority::Warning, std::string("NOTIFY_SOCKET '") + name + "' is not a socket this program can use");
    return;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name, length);
  if (name[0] == '@') address_.sun_path[0] = '\0';  // the abstract namespace: no terminating zero
  // The length counts the terminating zero for a path but not for an abstract name, where it would
  // become part of the name: "/run/n" adds 7 to the offset, "@abc" adds 4.
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) Say(Priority::Warning, std::string("cannot make the notify socket: ") + std::strerror(errno));
  stallMs_ = static_cast<uint32_t>(EnvironmentNumber("QUORVANE_TEST_STALL_MS"));
  if (stallMs_ > 0) {
    struct sigaction action {};
    action.sa_handler = OnStallSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    stallTimer_ = loop_.CreateTimer([this] { StallIfAsked(); });
    loop_.StartTimer(stallTimer_, kStallCheckMs);
  }
}

ServiceNotifier::~ServiceNotifier() {
  // The timer callbacks hold this object's pointer, so they must go before it does.
  if (keepAliveTimer_ >= 0) loop_.DeleteTimer(keepAliveTimer_);
  if (stallTimer_ >= 0) loop_.DeleteTimer(stallTimer_);
  if (socket_ >= 0) close(socket_);
}

bool ServiceNotifier::Send(const std::string& message) {
  if (socket_ < 0) return false;
  // A full socket queue (systemd busy) refuses the datagram rather than stall the loop.
  return sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&address_), addressLength_) >= 0;
}

// The changes of state must all arrive, in order: one the queue refused is sent again before
// anything else, at the next message or status.
bool ServiceNotifier::SendInOrder(const std::string& message) {
  if (socket_ < 0) return false;
  if (!message.empty()) unsent_.push_back(message);
  while (!unsent_.empty() && unsent_.size() <= kUnsentKept) {
    if (!Send(unsent_.front())) return false;
    unsent_.pop_front();
  }
  if (unsent_.size() > kUnsentKept) unsent_.pop_front();
  return unsent_.empty();
}

void ServiceNotifier::Ready(const std::string& status) {
  // Remembered even if the message is still queued, since the queue will deliver this text and
  // Status need not repeat it.
  lastStatus_ = status;
  SendInOrder("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::Reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  SendInOrder("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros));
}

void ServiceNotifier::Stopping() { SendInOrder("STOPPING=1"); }

void ServiceNotifier::Status(const std::string& status) {
  // The empty message only drains the queue; a newer status must not overtake a waiting state
  // change.
  if (!SendInOrder("") || status == lastStatus_) return;
  if (Send("STATUS=" + status)) lastStatus_ = status;
}

void ServiceNotifier::StartWatchdog() {
  if (socket_ < 0 || keepAliveTimer_ >= 0) return;
  const uint64_t micros = EnvironmentNumber("WATCHDOG_USEC");
  const uint64_t forPid = EnvironmentNumber("WATCHDOG_PID");
  if (micros == 0 || (forPid != 0 && forPid != static_cast<uint64_t>(getpid()))) return;
  // Microseconds to milliseconds, then halved, so a ping falls well inside the period: 30000000
  // gives 15000 ms, and 1500 gives 0, raised to 1.
  const uint64_t half = micros / 2000;
  keepAliveMs_ = static_cast<uint32_t>(half == 0 ? 1 : (half > UINT32_MAX ? UINT32_MAX : half));
  keepAliveTimer_ = loop_.CreateTimer([this] { KeepAlive(); });
  KeepAlive();
}

void ServiceNotifier::KeepAlive() {
  Send("WATCHDOG=1");
  loop_.StartTimer(keepAliveTimer_, keepAliveMs_);
}

void ServiceNotifier::StallIfAsked() {
  if (g_stallAsked != 0) {
    // Cleared before the sleep, so a signal arriving during it is kept for the next check. The
    // sleep blocks the loop's thread, and keep-alives with it.
    g_stallAsked = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs_));
  }
  loop_.StartTimer(stallTimer_, kStallCheckMs);
}

std::string ServiceStatus(const qvhost::TagRunner& runner, const qvhost::Host& host) {
  size_t lines = 0, linesUp = 0;
  for (const qvhost::ChannelConfig& channel : runner.GetConfig().channels) {
    ++lines;
    // A configured channel without a number still counts in the total, but not as up.
    const int number = runner.ChannelNumber(channel.name);
    if (number >= 0 && host.LineUp(number)) ++linesUp;
  }
  size_t onLine = 0;
  for (const auto& [key, unit] : runner.Units()) {
    if (unit.state == qvhost::UnitState::OnLine) ++onLine;
  }
  return "lines up " + std::to_string(linesUp) + " of " + std::to_string(lines) + ", units on line " +
         std::to_string(onLine) + " of " + std::to_string(runner.Units().size());
}

}  // namespace qvcmd
