#include "remote_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "records/locks.h"
#include "records/unit.h"
#include "support/fake_host.h"

namespace remotetest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait without limit". The cast drops
// fractions, so less than one millisecond left already counts as expired.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A short pause between looks at a condition that has no event to wait on.
void Pause(int ms) { poll(nullptr, 0, ms); }

}  // namespace

// Binding to port 0 lets the kernel choose the port, and getsockname reads the choice back. The
// socket is closed before returning, so the port is not reserved: the caller should bind it soon.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool IsListening(uint16_t port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) throw std::runtime_error("cannot read /proc/net/tcp");
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned address = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
    // The heading line of the table does not match this format and is skipped here like any other
    // line that yields fewer than five fields.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X", &address, &localPort, &remoteAddress, &remotePort, &state) !=
        5) {
      continue;
    }
    // The kernel prints the address as the raw network-order word, hence the comparison with
    // htonl, but the port in host order, so that is compared directly.
    const bool loopbackOrAny = address == 0 || address == htonl(INADDR_LOOPBACK);
    found = localPort == port && state == 0x0A && loopbackOrAny;  // 0x0A: LISTEN
  }
  std::fclose(table);
  return found;
}

// The check runs before the clock is looked at, so even a time-out of 0 gives it one try.
bool WaitUntil(const std::function<bool()>& check, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (check()) return true;
    if (Clock::now() >= deadline) return false;
    Pause(5);
  }
}

bool HoldsFor(const std::function<bool()>& check, int periodMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(periodMs);
  do {
    if (!check()) return false;
    Pause(5);
  } while (Clock::now() < deadline);
  // One last look after the period, so a change during the final pause is still noticed. A failure
  // that comes and goes between two looks is not.
  return check();
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::ConnectOnce(uint16_t port, int receiveBuffer) {
  Close();
  // Close keeps the received text and the closed flag readable, so a new attempt has to clear what
  // the previous connection left.
  closed_ = false;
  pending_.clear();
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  int yes = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Set before connect, because TCP settles the window scale during the handshake.
  if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = Loopback(port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return false;
  }
  return true;
}

bool TcpClient::Connect(uint16_t port, int timeoutMs) {
  return WaitUntil([&] { return ConnectOnce(port); }, timeoutMs);
}

void TcpClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TcpClient::Send(const std::string& text) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

size_t TcpClient::SendWithoutWaiting(const std::string& text) {
  if (fd_ < 0) return 0;
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

bool TcpClient::Fill(int timeoutMs) {
  if (fd_ < 0 || closed_) return false;
  pollfd entry{fd_, POLLIN, 0};
  int ready = poll(&entry, 1, timeoutMs);
  // A time-out with nothing to read returns true, so callers must watch their own deadline; a poll
  // error returns false without setting closed_.
  if (ready <= 0) return ready == 0;
  char buffer[4096];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string TcpClient::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Searching before waiting returns a line left over from an earlier read at once, even with a
    // time-out of 0.
    size_t lineFeed = pending_.find('\n');
    if (lineFeed != std::string::npos) {
      std::string line = pending_.substr(0, lineFeed + 1);
      pending_.erase(0, lineFeed + 1);
      return line;
    }
    int left = MillisecondsLeft(deadline);
    if (left == 0 || !Fill(left)) return "";
  }
}

std::string TcpClient::ReadFor(int periodMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(periodMs);
  int left;
  while ((left = MillisecondsLeft(deadline)) > 0 && Fill(left)) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

bool TcpClient::WaitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int left;
  while (!closed_ && (left = MillisecondsLeft(deadline)) > 0 && Fill(left)) {
  }
  return closed_;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvremote.XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps the destructor from throwing when the removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

int FilesNamedAfter(const std::string& path, const std::string& suffix) {
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + suffix;
  int count = 0;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), failure)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

std::string LogText(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("QuorvaneDLL_", 0) == 0) names.push_back(entry.path().string());
  }
  // directory_iterator promises no order, so the names are sorted to make the joined text
  // repeatable.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

int LogCount(const std::string& directory, const std::string& text) {
  const std::string all = LogText(directory);
  int count = 0;
  // The search resumes one character further on, so overlapping hits count: "aa" occurs twice in
  // "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

void WriteFileAtomically(const std::string& path, const std::string& content) {
  const std::string staging = path + ".staging";
  std::FILE* file = std::fopen(staging.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + staging);
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  if (std::rename(staging.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + staging);
}

void ArrangeUnit(int channel, int index, const UnitState& state) {
  WithChannel(channel, [&](qv::Channel& record) {
    qv::Unit* unit = qv::UnitAt(record, index);
    if (unit == nullptr) throw std::logic_error("no unit record at that index");
    unit->InUse = state.inUse;
    unit->UnitAddress = state.address;
    unit->OnLine = state.onLine;
    unit->Mode = state.mode;
  });
}

void WithChannel(int channel, const std::function<void(qv::Channel&)>& body) {
  // The lock is taken before the lookup, so the record is found and used under the same hold. An
  // exception from body passes on to the caller.
  qv::platform::Guard<qv::platform::RecursiveLock> guard(qv::ProgramLock());
  qv::Channel* record = qv::ChannelAt(channel);
  if (record == nullptr) throw std::logic_error("channel not open");
  body(*record);
}

void StoreProgramAnswer(int channel, const std::string& hexBytes) {
  qvtest::Bytes entry = qvtest::FromHex(hexBytes);
  WithChannel(channel, [&](qv::Channel& record) {
    // Checked before anything is copied, so an entry that does not fit leaves the buffer and its
    // count as they were; one that fills it exactly is accepted.
    if (record.ProgramBufferUsed + entry.size() > sizeof record.ProgramBuffer) throw std::logic_error("buffer full");
    std::memcpy(record.ProgramBuffer + record.ProgramBufferUsed, entry.data(), entry.size());
    record.ProgramBufferUsed = static_cast<int16_t>(record.ProgramBufferUsed + entry.size());
  });
}

}  // namespace remotetest
