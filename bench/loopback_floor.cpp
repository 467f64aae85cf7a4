// What loopback TCP alone costs a host that serves many lines: the same exchanges as
// scripts/bench-many-lines (a request of R bytes, an answer of A bytes, a gap before the next
// request), carried by the barest loop that can carry them: one epoll set, one read of each answer,
// one send of each request, no driver and no host runtime. Each far end is a process of its own
// that waits out the wire time of the request and the answer before it writes the answer in one
// piece, as `quorvane sim --baud B` with packing does. The figure it prints, the CPU of this loop
// per exchange, is the floor under the host's own figure on the same machine.
//
// Usage: loopback_floor LINES REQUEST_BYTES ANSWER_BYTES GAP_US BAUD SECONDS BASE_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Settings {
  int lines;
  int requestBytes;
  int answerBytes;
  int64_t gapNs;
  int baud;
  double seconds;
  int basePort;
};

// As many lines as the driver serves channels.
constexpr int kMostLines = 256;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t WireNs(int bytes, int baud) { return int64_t{bytes} * 10 * 1000000000 / baud; }

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void SetNoDelay(int fd) {
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The far end of one line: takes each request whole, waits out its wire time and the answer's,
// and writes the answer. Ends when the host closes the connection.
[[noreturn]] void ServeLine(int listener, const Settings& s) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) _exit(1);
  SetNoDelay(fd);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(s.requestBytes, s.answerBytes)) + 64, 0x55);
  const int64_t turnNs = WireNs(s.requestBytes, s.baud) + WireNs(s.answerBytes, s.baud);
  for (;;) {
    int held = 0;
    while (held < s.requestBytes) {
      const ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got <= 0) _exit(0);
      held += static_cast<int>(got);
    }
    const timespec wait{turnNs / 1000000000, turnNs % 1000000000};
    nanosleep(&wait, nullptr);
    if (write(fd, buffer.data(), static_cast<size_t>(s.answerBytes)) != s.answerBytes) _exit(0);
  }
}

bool StartFarEnds(const Settings& s, std::vector<pid_t>& children) {
  for (int i = 0; i < s.lines; ++i) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(s.basePort + i);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
      std::fprintf(stderr, "loopback_floor: cannot listen on 127.0.0.1:%d\n", s.basePort + i);
      return false;
    }
    const pid_t child = fork();
    if (child == 0) ServeLine(listener, s);
    close(listener);
    children.push_back(child);
  }
  return true;
}

struct Line {
  int fd = -1;
  int held = 0;          // answer bytes in so far
  int64_t sendAtNs = 0;  // when the next request goes (0: waiting for an answer)
};

void Send(Line& line, const std::vector<uint8_t>& request) {
  line.sendAtNs = 0;
  send(line.fd, request.data(), request.size(), MSG_NOSIGNAL);
}

// Runs the lines for the settings' time; returns the exchanges completed.
long Serve(std::vector<Line>& lines, int epoll, const Settings& s, int64_t endNs) {
  const std::vector<uint8_t> request(static_cast<size_t>(s.requestBytes), 0x55);
  uint8_t buffer[4096];
  long exchanges = 0;
  for (Line& line : lines) Send(line, request);
  while (NowNs() < endNs) {
    int64_t now = NowNs();
    int64_t nextNs = endNs;
    for (Line& line : lines) {
      if (line.sendAtNs != 0 && line.sendAtNs <= now) Send(line, request);
      if (line.sendAtNs != 0) nextNs = std::min(nextNs, line.sendAtNs);
    }
    // Millisecond waits, rounded up, as the host's loop waits.
    const int waitMs = static_cast<int>((std::max<int64_t>(nextNs - now, 0) + 999999) / 1000000);
    epoll_event events[64];
    const int ready = epoll_wait(epoll, events, 64, waitMs);
    now = NowNs();
    for (int i = 0; i < ready; ++i) {
      Line& line = lines[events[i].data.u32];
      const ssize_t got = read(line.fd, buffer, sizeof buffer);
      if (got <= 0) continue;
      line.held += static_cast<int>(got);
      if (line.held < s.answerBytes) continue;
      line.held = 0;
      ++exchanges;
      line.sendAtNs = now + s.gapNs;
    }
  }
  return exchanges;
}

bool ConnectLines(const Settings& s, int epoll, std::vector<Line>& lines) {
  for (int i = 0; i < s.lines; ++i) {
    Line line;
    line.fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(s.basePort + i);
    if (connect(line.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "loopback_floor: cannot connect to 127.0.0.1:%d\n", s.basePort + i);
      return false;
    }
    SetNoDelay(line.fd);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, line.fd, &event);
    lines.push_back(line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: loopback_floor LINES REQUEST_BYTES ANSWER_BYTES GAP_US BAUD SECONDS BASE_PORT\n");
    return 2;
  }
  const Settings s{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), int64_t{std::atoi(argv[4])} * 1000,
                   std::atoi(argv[5]), std::atof(argv[6]), std::atoi(argv[7])};
  if (s.lines < 1 || s.lines > kMostLines || s.requestBytes < 1 || s.answerBytes < 1 || s.answerBytes > 4096 ||
      s.baud < 50 || s.seconds <= 0) {
    std::fprintf(stderr, "loopback_floor: 1 to %d lines, byte counts of 1 or more (answers up to 4096), a speed\n",
                 kMostLines);
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<pid_t> children;
  std::vector<Line> lines;
  const int epoll = epoll_create1(0);
  const bool ready = StartFarEnds(s, children) && ConnectLines(s, epoll, lines);
  long exchanges = 0;
  double cpu = 0;
  double wall = 0;
  if (ready) {
    const int64_t startNs = NowNs();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    exchanges = Serve(lines, epoll, s, startNs + static_cast<int64_t>(s.seconds * 1e9));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    wall = static_cast<double>(NowNs() - startNs) / 1e9;
    cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
  }
  for (const Line& line : lines) close(line.fd);
  for (pid_t child : children) {
    if (!ready) kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  if (!ready || exchanges == 0) return 1;
  std::printf("%d %ld %.3f %.3f\n", s.lines, exchanges, wall, cpu);
  return 0;
}
