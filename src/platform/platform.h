// The operating-system layer: locks, threads, sleep, local time, the time-zone refresh, message
// boxes, files and sockets. One implementation per OS; nothing else in the driver includes an
// operating-system header.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv::platform {

// A lock that its holder may enter again.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void Enter();
  void Leave();

 private:
  alignas(16) unsigned char storage_[64];
};

// A plain lock.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter();
  void Leave();

 private:
  alignas(16) unsigned char storage_[64];
};

template <typename L>
class Guard {
 public:
  explicit Guard(L& lock) : lock_(lock) { lock_.Enter(); }
  ~Guard() { lock_.Leave(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  L& lock_;
};

struct LocalTime {
  unsigned year;     // four digits
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned weekday;  // 0 Sunday .. 6 Saturday
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// Local time of the machine, whole seconds.
LocalTime Now();
// Tests replace the clock; null restores the machine's.
using LocalTimeSource = LocalTime (*)();
void SetLocalTimeSource(LocalTimeSource source);

void RefreshTimeZone();

// Shows a message box with one OK button and no owner window (the native build writes one line to
// standard error). Tests capture it through the hook; null restores the default.
void ShowMessageBox(const char* text, const char* caption);
using MessageBoxHook = void (*)(const char* text, const char* caption);
void SetMessageBoxHook(MessageBoxHook hook);

void SleepMs(uint32_t ms);

// Threads: start a detached thread running body(arg). Returns false when it could not start.
bool StartThread(void (*body)(void*), void* arg);

// Files.
bool RenameFile(const char* from, const char* to);
// Removes a file's name; never removes a directory.
bool DeleteFile(const char* path);
// Appends bytes to a regular file, creating it when missing (POSIX: mode 0644, narrowed further by
// the process umask, which is left as it is). A link at the name is not followed and nothing but a
// regular file is written to; the open never waits (a FIFO at the name fails). Text mode on
// Windows turns "\n" into CR LF. Returns false when the file could not be opened or written.
bool AppendToFile(const char* path, const char* text, size_t length);

// A file opened for reading. kInvalidFile when none.
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;
enum class OpenOutcome {
  kOpened,      // a regular file, open for reading
  kMissing,     // nothing at the name
  kNotRegular,  // a link, directory, FIFO, device or anything else that is not a regular file
  kFailed,      // there is a file but it could not be opened (access refused, ...)
};
// Opens the regular file at path for reading without following a link at the name and without
// waiting (a FIFO or device never blocks the open); the kind is checked on the opened file. The
// file may be renamed and deleted while it is open. On kOpened, file holds the handle.
OpenOutcome OpenRegularFile(const char* path, FileHandle& file);
// Bytes read, 0 at the end of the file, -1 on failure.
int ReadFromFile(FileHandle file, char* buffer, int room);
void CloseFile(FileHandle file);
// Back to the file's first byte; false on failure.
bool RewindFile(FileHandle file);
// True when the name is that of the open file (not a link to it, not another file put there since).
bool IsFileAt(FileHandle file, const char* path);
// Makes a new empty file named prefix followed by characters of its own choosing, which no other
// file had (made exclusively, so nothing already at a name, a link or a directory, is used); its
// name goes into name (room bytes). False when none could be made.
bool CreateUniqueFile(const char* prefix, char* name, size_t room);
// Separator between a directory and a file name.
char PathSeparator();

// Sockets (TCP over IPv4). A socket is an opaque handle; kInvalidSocket when none.
using Socket = intptr_t;
constexpr Socket kInvalidSocket = -1;
bool SocketsStartup();
// A listening socket that no other socket may bind the same port beside; kInvalidSocket on failure.
Socket ListenTcp(const char* address, uint16_t port, int backlog);
// The next connection, waited for; kInvalidSocket on failure or when the listener is shut down.
// Called once PollReadable reports a connection, it takes it without waiting.
Socket Accept(Socket listener);
// 1 readable, 0 not, -1 failed (zero time-out).
int PollReadable(Socket socket);
// Bytes received, 0 on orderly close, -1 on failure.
int Receive(Socket socket, char* buffer, int room);
// Makes sends, receives and accepts on the socket return at once instead of waiting.
bool SetNonBlocking(Socket socket);
// Bytes sent (0 when a non-blocking socket has no room), -1 on failure.
int Send(Socket socket, const char* data, int length);
void ShutdownAndClose(Socket socket);
// Shuts a socket down in both directions and leaves it open: a blocking accept, receive or send on it
// returns at once, and its owner still closes it.
void Shutdown(Socket socket);

}  // namespace qv::platform
