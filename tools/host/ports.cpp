#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvhost {
namespace {

bool LineHungUp(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A device server that does not answer must not hold the event loop: the connect is given up after
// timeoutMs. Returns 0, or the errno of the failure; the socket is left non-blocking.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (!SetNonBlocking(fd)) return errno;
  if (connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd entry{fd, POLLOUT, 0};
  const int ready = poll(&entry, 1, timeoutMs);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return errno;
  return failure;
}

}  // namespace

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first {};
  struct stat second {};
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
  if (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode)) return first.st_rdev == second.st_rdev;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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
  // One master per line: the advisory lock other serial tools take, and no further opens of the
  // terminal (TIOCEXCL) while it is held here.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = name_ + " is in use by another program (it holds the line's lock)";
    Close();
    return false;
  }
  ioctl(fd_, TIOCEXCL);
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
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
    error = "a TCP port is named tcp:HOST:PORT, not tcp:" + hostPort;
    return false;
  }
  std::string hostName = hostPort.substr(0, colon);
  std::string service = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(hostName.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + hostPort + ": " + gai_strerror(rc);
    return false;
  }
  int failure = 0;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    fd_ = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    if (fd_ < 0) continue;
    failure = ConnectWithin(fd_, entry->ai_addr, entry->ai_addrlen, kConnectTimeoutMs);
    if (failure == 0) break;
    close(fd_);
    fd_ = -1;
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    error = "cannot connect to " + hostPort + ": " + std::strerror(failure);
    return false;
  }
  int yes = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return true;
}

void Port::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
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
  if (fd_ < 0 || length < 0) return 0;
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
