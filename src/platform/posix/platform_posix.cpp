#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/machine.h"
#include "platform/platform.h"

namespace qv::platform {
namespace {

// The mutex is created by placement new in a byte array, so std::launder is needed to reach it.
// Valid only between the lock's constructor and destructor.
template <typename M>
M& As(unsigned char* storage) {
  return *std::launder(reinterpret_cast<M*>(storage));
}

}  // namespace

RecursiveLock::RecursiveLock() {
  // Stops the build on a platform whose mutex would overrun the storage.
  static_assert(sizeof(std::recursive_mutex) <= sizeof storage_);
  new (storage_) std::recursive_mutex();
}
// An object made by placement new is not destroyed by itself. The lock must not be held at this
// point.
RecursiveLock::~RecursiveLock() { As<std::recursive_mutex>(storage_).~recursive_mutex(); }
void RecursiveLock::Enter() { As<std::recursive_mutex>(storage_).lock(); }
void RecursiveLock::Leave() { As<std::recursive_mutex>(storage_).unlock(); }

// Unlike RecursiveLock, entering this twice on one thread is undefined behaviour.
Lock::Lock() {
  static_assert(sizeof(std::mutex) <= sizeof storage_);
  new (storage_) std::mutex();
}
Lock::~Lock() { As<std::mutex>(storage_).~mutex(); }
void Lock::Enter() { As<std::mutex>(storage_).lock(); }
void Lock::Leave() { As<std::mutex>(storage_).unlock(); }

// localtime_r is not required to read the zone setting again, so MachineNow may depend on this
// call to see a change.
void RefreshTimeZone() { tzset(); }

LocalTime MachineNow() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 become 2024 and 1.
  return LocalTime{static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                   static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_wday),
                   static_cast<unsigned>(local.tm_hour),        static_cast<unsigned>(local.tm_min),
                   static_cast<unsigned>(local.tm_sec)};
}

void MachineShowMessageBox(const char* text, const char* caption) { std::fprintf(stderr, "%s: %s\n", caption, text); }

void SleepMs(uint32_t ms) {
  // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec delay {
    static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
  };
  // When a signal interrupts the sleep, nanosleep stores the time left in delay, so the loop
  // sleeps only the remainder.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

bool StartThread(void (*body)(void*), void* arg) {
  // The std::thread constructor throws when no thread can be started. Exceptions thrown by body
  // itself are not caught here; they end the process. As the thread is detached, arg must stay
  // valid for as long as body uses it.
  try {
    std::thread(body, arg).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// An existing file at the new name is replaced.
bool RenameFile(const char* from, const char* to) { return std::rename(from, to) == 0; }
bool DeleteFile(const char* path) { return unlink(path) == 0; }

bool AppendToFile(const char* path, const char* text, size_t length) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat info {};
  // Checked on the descriptor, not the path, so the file examined is the one written. A FIFO that
  // already has a reader does open, and is refused here.
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t written = regular ? write(fd, text, length) : -1;
  close(fd);
  // A short write is reported as failure, although part of the text may already be in the file.
  return written == static_cast<ssize_t>(length);
}

OpenOutcome OpenRegularFile(const char* path, FileHandle& file) {
  // Set first, so every failing return leaves no handle behind.
  file = kInvalidFile;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OpenOutcome::kMissing;
    // O_NOFOLLOW refuses a link at the name with ELOOP; a device that may not be opened without
    // waiting gives ENXIO.
    return errno == ELOOP || errno == ENXIO ? OpenOutcome::kNotRegular : OpenOutcome::kFailed;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return OpenOutcome::kFailed;
  }
  // A directory can be opened for reading, so it gets this far and is turned away here.
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return OpenOutcome::kNotRegular;
  }
  file = fd;
  return OpenOutcome::kOpened;
}

int ReadFromFile(FileHandle file, char* buffer, int room) {
  // Gives the same result as the end of the file.
  if (file == kInvalidFile || room <= 0) return 0;
  ssize_t got;
  do {
    got = read(static_cast<int>(file), buffer, static_cast<size_t>(room));
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<int>(got);
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) close(static_cast<int>(file));
}

bool RewindFile(FileHandle file) { return file != kInvalidFile && lseek(static_cast<int>(file), 0, SEEK_SET) == 0; }

bool IsFileAt(FileHandle file, const char* path) {
  struct stat open {};
  struct stat named {};
  return file != kInvalidFile && fstat(static_cast<int>(file), &open) == 0 && lstat(path, &named) == 0 &&
         S_ISREG(named.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool CreateUniqueFile(const char* prefix, char* name, size_t room) {
  const int length = std::snprintf(name, room, "%sXXXXXX", prefix);
  if (length < 0 || static_cast<size_t>(length) >= room) return false;
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

char PathSeparator() { return '/'; }

bool SocketsStartup() { return true; }

Socket ListenTcp(const char* address, uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kInvalidSocket;
  int yes = 1;
  // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // inet_pton takes a numeric IPv4 address only, so a host name fails. Whichever step fails first,
  // the descriptor is closed once.
  if (inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

Socket Accept(Socket listener) {
  int fd = accept(static_cast<int>(listener), nullptr, nullptr);
  return fd < 0 ? kInvalidSocket : fd;
}

int PollReadable(Socket socket) {
  pollfd entry{static_cast<int>(socket), POLLIN, 0};
  int result = poll(&entry, 1, 0);
  if (result < 0) return -1;
  if (result == 0) return 0;
  // A hang-up or an error also counts as readable, so that the caller's next call on the socket
  // meets it.
  return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

int Receive(Socket socket, char* buffer, int room) {
  if (room <= 0) return 0;
  ssize_t got = recv(static_cast<int>(socket), buffer, static_cast<size_t>(room), 0);
  return got < 0 ? -1 : static_cast<int>(got);
}

bool SetNonBlocking(Socket socket) {
  // The present flags are read first, so that adding O_NONBLOCK keeps the others.
  const int flags = fcntl(static_cast<int>(socket), F_GETFL);
  return flags >= 0 && fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

int Send(Socket socket, const char* data, int length) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a send to a closed connection fail with -1 instead of raising SIGPIPE,
    // which would end the process by default. Fewer bytes than length may be taken; the rest is
    // left to the caller.
    sent = send(static_cast<int>(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return static_cast<int>(sent);
}

void ShutdownAndClose(Socket socket) {
  if (socket == kInvalidSocket) return;
  shutdown(static_cast<int>(socket), SHUT_RDWR);
  close(static_cast<int>(socket));
}

// The descriptor stays reserved, so its number cannot be given to another file or socket while a
// thread is still using it.
void Shutdown(Socket socket) {
  if (socket == kInvalidSocket) return;
  shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace qv::platform
