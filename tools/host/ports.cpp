#include "ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvhost {
namespace {

bool LineHungUp(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Whether some session has the terminal as its controlling terminal: this program's own (which the
// terminal tells), or another's, found in the processes' status under /proc (its tty field).
bool IsControllingTerminal(int fd) {
  if (tcgetsid(fd) >= 0) return true;
  struct stat terminal {};
  if (fstat(fd, &terminal) != 0 || !S_ISCHR(terminal.st_mode)) return false;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* status = std::fopen(path.c_str(), "r");
    if (status == nullptr) continue;
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, status);
    std::fclose(status);
    text[got] = '\0';
    // After the command in parentheses: state, parent, group, session, terminal. A terminal is a
    // session's controlling terminal as long as its leader lives, so only leaders are asked: what
    // another process of a session that has gone may still show is not taken for it.
    const char* rest = std::strrchr(text, ')');
    long session = 0;
    unsigned long long ttyNumber = 0;
    if (rest == nullptr || std::sscanf(rest + 1, " %*c %*d %*d %ld %llu", &session, &ttyNumber) != 2 ||
        ttyNumber == 0 || session != std::atol(entry->d_name)) {
      continue;
    }
    const unsigned ttyMajor = static_cast<unsigned>((ttyNumber >> 8) & 0xfff);
    const unsigned ttyMinor = static_cast<unsigned>((ttyNumber & 0xff) | ((ttyNumber >> 12) & 0xfff00));
    if (ttyMajor == major(terminal.st_rdev) && ttyMinor == minor(terminal.st_rdev)) {
      found = true;
      break;
    }
  }
  closedir(processes);
  return found;
}

// "HOST:PORT" split at its last colon; false when either part is missing.
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& service) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) return false;
  host = hostPort.substr(0, colon);
  service = hostPort.substr(colon + 1);
  return true;
}

// The stream addresses a name and service resolve to, each as the bytes of its sockaddr; the
// getaddrinfo code on failure.
int Resolve(const std::string& host, const std::string& service, std::vector<std::vector<uint8_t>>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return rc;
  out.clear();
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry->ai_addr);
    out.emplace_back(bytes, bytes + entry->ai_addrlen);
  }
  freeaddrinfo(found);
  return 0;
}

// "address/port" of a resolved address, the same text however the name was written.
std::string AddressKey(const std::vector<uint8_t>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  sockaddr_storage storage{};
  std::memcpy(&storage, address.data(), std::min(address.size(), sizeof storage));
  unsigned port = 0;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return std::string("tcp:") + text + "/" + std::to_string(port);
}

}  // namespace

std::vector<std::string> DeviceKeys(const std::string& name) {
  if (name.rfind("tcp:", 0) == 0) {
    std::string host, service;
    std::vector<std::vector<uint8_t>> addresses;
    if (!SplitHostPort(name.substr(4), host, service) || Resolve(host, service, addresses) != 0) return {name};
    std::vector<std::string> keys;
    for (const auto& address : addresses) keys.push_back(AddressKey(address));
    return keys;
  }
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return {name};
  if (S_ISCHR(info.st_mode)) return {"chr:" + std::to_string(static_cast<unsigned long long>(info.st_rdev))};
  return {"file:" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
          std::to_string(static_cast<unsigned long long>(info.st_ino))};
}

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::vector<std::string> first = DeviceKeys(a);
  const std::vector<std::string> second = DeviceKeys(b);
  return std::any_of(first.begin(), first.end(), [&](const std::string& key) {
    return std::find(second.begin(), second.end(), key) != second.end();
  });
}

bool BaudConstant(uint32_t baud, unsigned& speed) {
  static const struct {
    uint32_t baud;
    speed_t speed;
  } table[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
               {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& entry : table) {
    if (entry.baud == baud) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

bool Port::Open(const std::string& name, const PortSettings& settings, std::string& error) {
  Close();
  name_ = name;
  settings_ = settings;
  if (name.rfind("tcp:", 0) == 0) return OpenTcp(name.substr(4), error);
  return OpenSerial(error);
}

bool Port::OpenSerial(std::string& error) {
  unsigned speed = 0;
  if (!BaudConstant(settings_.baud, speed)) {
    error = "unsupported line speed " + std::to_string(settings_.baud);
    return false;
  }
  fd_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    error = "cannot open " + name_ + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) {
    error = name_ + " is not a serial line: " + std::strerror(errno);
    Close();
    return false;
  }
  // A terminal someone is logged in on, or a program's own terminal, is not a line to units.
  if (IsControllingTerminal(fd_)) {
    error = name_ + " is the controlling terminal of a session, not a serial line to units";
    Close();
    return false;
  }
  // One master per line: the advisory lock other serial tools take, and no further opens of the
  // terminal (TIOCEXCL) while it is held here.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = name_ + " is in use by another program (it holds the line's lock)";
    Close();
    return false;
  }
  ioctl(fd_, TIOCEXCL);
  savedTerminal_ = tio;
  restoreTerminal_ = true;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSTOPB | PARENB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
    error = "cannot set up " + name_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  tcflush(fd_, TCIOFLUSH);
  return true;
}

bool Port::OpenTcp(const std::string& hostPort, std::string& error) {
  tcp_ = true;
  std::string hostName, service;
  if (!SplitHostPort(hostPort, hostName, service)) {
    error = "a TCP port is named tcp:HOST:PORT, not tcp:" + hostPort;
    return false;
  }
  if (addresses_.empty() || resolvedFor_ != hostPort) {
    const int rc = Resolve(hostName, service, addresses_);
    if (rc != 0) {
      addresses_.clear();
      error = "cannot resolve " + hostPort + ": " + gai_strerror(rc);
      return false;
    }
    resolvedFor_ = hostPort;
  }
  lastFailure_ = 0;
  return ConnectFrom(0, error);
}

bool Port::ConnectFrom(size_t next, std::string& error) {
  for (tryingAddress_ = next; tryingAddress_ < addresses_.size(); ++tryingAddress_) {
    const std::vector<uint8_t>& address = addresses_[tryingAddress_];
    const auto* where = reinterpret_cast<const sockaddr*>(address.data());
    fd_ = socket(where->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      lastFailure_ = errno;
      continue;
    }
    if (connect(fd_, where, static_cast<socklen_t>(address.size())) == 0) {
      std::string unused;
      connecting_ = true;
      return FinishConnect(unused) == 1;
    }
    if (errno == EINPROGRESS) {
      connecting_ = true;
      // A server near at hand (loopback) has answered, or refused, by now; one further away is
      // completed from the event loop. Nothing here waits.
      pollfd entry{fd_, POLLOUT, 0};
      if (poll(&entry, 1, 0) <= 0) return true;
      const int made = FinishConnect(error);
      return made >= 0;
    }
    lastFailure_ = errno;
    close(fd_);
    fd_ = -1;
  }
  error = "cannot connect to " + name_.substr(4) + ": " + std::strerror(lastFailure_);
  return false;
}

int Port::FinishConnect(std::string& error) {
  if (!connecting_ || fd_ < 0) return fd_ >= 0 ? 1 : -1;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure == 0) {
    // Writable without an error: made, unless it is still under way (a spurious wake-up).
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
      if (errno != ENOTCONN) failure = errno;
      if (failure == 0) return 0;
    }
  }
  if (failure == 0) {
    connecting_ = false;
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return 1;
  }
  lastFailure_ = failure;
  close(fd_);
  fd_ = -1;
  connecting_ = false;
  if (ConnectFrom(tryingAddress_ + 1, error)) return connecting_ ? 0 : 1;
  return -1;
}

bool Port::WaitConnected(std::string& error) {
  for (int waited = 0; connecting_ && fd_ >= 0; waited += 100) {
    if (waited >= kConnectTimeoutMs) {
      error = "cannot connect to " + name_.substr(4) + ": no answer within " +
              std::to_string(kConnectTimeoutMs / 1000) + " s";
      Close();
      return false;
    }
    pollfd entry{fd_, POLLOUT, 0};
    if (poll(&entry, 1, 100) > 0 && FinishConnect(error) < 0) return false;
  }
  return fd_ >= 0;
}

void Port::Close() {
  if (fd_ >= 0 && restoreTerminal_) {
    // The terminal is left as it was found: its settings, and open to others again.
    tcsetattr(fd_, TCSANOW, &savedTerminal_);
    ioctl(fd_, TIOCNXCL);
  }
  restoreTerminal_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  connecting_ = false;
  gone_ = false;
  echo_.clear();
  echoMatched_ = 0;
}

int Port::Read(uint8_t* buffer, int room) {
  const int got = ReadLine(buffer, room);
  if (got > 0 && tap_.received) tap_.received(buffer, got);
  return got;
}

int Port::ReadLine(uint8_t* buffer, int room) {
  if (fd_ < 0) return -1;
  if (connecting_) return 0;
  for (;;) {
    // Echo bytes matched so far are held at the front of the buffer until it is clear whether the
    // whole echo comes; read no more than leaves room for them.
    const int held = static_cast<int>(echoMatched_);
    if (room - held <= 0) return 0;
    ssize_t got = read(fd_, buffer + held, static_cast<size_t>(room - held));
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      gone_ = true;
      return -1;
    }
    if (got == 0) {
      // A serial line in raw mode without a minimum count reads 0 when nothing is waiting; only a
      // hang-up means the line is gone. Over TCP, 0 is the end of the stream.
      if (!tcp_ && !LineHungUp(fd_)) return 0;
      gone_ = true;
      return -1;
    }
    const int count = held + static_cast<int>(got);
    int at = held;
    while (at < count && echoMatched_ < echo_.size() && buffer[at] == echo_[echoMatched_]) {
      ++at;
      ++echoMatched_;
    }
    if (!echo_.empty() && echoMatched_ == echo_.size()) {
      // The whole request came back: drop it and keep what follows.
      echo_.clear();
      echoMatched_ = 0;
      std::memmove(buffer, buffer + at, static_cast<size_t>(count - at));
      if (count - at > 0) return count - at;
      continue;
    }
    if (at < count) {
      // A byte differs: what was held is line data after all, and no echo is expected any more.
      std::copy(echo_.begin(), echo_.begin() + held, buffer);
      echo_.clear();
      echoMatched_ = 0;
      return count;
    }
    // Every byte so far is the start of the echo: look for more without blocking.
  }
}

int Port::Write(const uint8_t* bytes, int length) {
  if (fd_ < 0 || length < 0 || connecting_) return 0;
  int written = 0;
  int waits = 0;
  while (written < length) {
    // A socket whose other end has closed must fail the write, not raise SIGPIPE.
    const size_t rest = static_cast<size_t>(length - written);
    ssize_t put = tcp_ ? send(fd_, bytes + written, rest, MSG_NOSIGNAL) : write(fd_, bytes + written, rest);
    if (put > 0) {
      written += static_cast<int>(put);
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EINTR) && waits++ < 100) {
      pollfd entry{fd_, POLLOUT, 0};
      poll(&entry, 1, 10);
      continue;
    }
    if (put < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EIO || errno == ENXIO)) gone_ = true;
    break;
  }
  if (written > 0 && tap_.sent) tap_.sent(bytes, written);
  if (settings_.dropEcho) {
    echo_.assign(bytes, bytes + written);
    echoMatched_ = 0;
  }
  return written;
}

void Port::SetBreak(bool on) {
  if (fd_ >= 0 && !tcp_) ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
}

}  // namespace qvhost
