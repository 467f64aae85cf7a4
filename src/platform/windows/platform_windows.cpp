// The operating-system layer on Windows: critical sections, threads of the C runtime, Winsock 2,
// MessageBoxA, the C runtime's local time and time-zone refresh, and files (the log in text mode).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <time.h>
// windows.h maps DeleteFile to DeleteFileA; this layer has a function of that name.
#undef DeleteFile

#include <atomic>
#include <climits>
#include <cstdio>
#include <new>

#include "platform/machine.h"
#include "platform/platform.h"

namespace qv::platform {
namespace {

CRITICAL_SECTION* Section(unsigned char* storage) { return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage)); }

void CreateSection(unsigned char* storage) { InitializeCriticalSection(new (storage) CRITICAL_SECTION); }

// A thread's body and argument wait here until the thread has copied them, so that starting a
// thread needs no allocation and no wait.
struct ThreadStart {
  std::atomic<bool> taken{false};
  void (*body)(void*) = nullptr;
  void* arg = nullptr;
};
ThreadStart g_threadStarts[16];

unsigned __stdcall ThreadEntry(void* parameter) {
  auto* start = static_cast<ThreadStart*>(parameter);
  void (*body)(void*) = start->body;
  void* arg = start->arg;
  start->taken.store(false, std::memory_order_release);
  body(arg);
  return 0;
}

SOCKET AsNative(Socket socket) { return static_cast<SOCKET>(socket); }
Socket FromNative(SOCKET socket) { return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(socket); }

// Winsock's shutdown does not end an accept that waits on a listening socket, so blocking waits
// are made of short selects that also watch this list of sockets shut down and not yet closed.
constexpr int kShutSlots = 16;
constexpr long kWaitSliceMs = 50;
// A slot holds the socket's value plus one, so that the zeroed table is empty.
std::atomic<intptr_t> g_shutSockets[kShutSlots];

bool IsShut(Socket socket) {
  for (auto& slot : g_shutSockets) {
    if (slot.load() == socket + 1) return true;
  }
  return false;
}

void MarkShut(Socket socket) {
  if (IsShut(socket)) return;
  for (auto& slot : g_shutSockets) {
    intptr_t expected = 0;
    if (slot.compare_exchange_strong(expected, socket + 1)) return;
  }
}

void ForgetShut(Socket socket) {
  for (auto& slot : g_shutSockets) {
    intptr_t expected = socket + 1;
    slot.compare_exchange_strong(expected, 0);
  }
}

// Waits until the socket is readable (true) or fails or is shut down (false).
bool WaitReadable(Socket socket) {
  for (;;) {
    if (IsShut(socket)) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(AsNative(socket), &readable);
    timeval slice{0, kWaitSliceMs * 1000};
    int result = select(0, &readable, nullptr, nullptr, &slice);
    if (result == SOCKET_ERROR) return false;
    if (result > 0) return !IsShut(socket);
  }
}

// A file on disk that is neither a directory nor a link (or other reparse point).
bool IsPlainFile(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

RecursiveLock::RecursiveLock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof storage_);
  static_assert(alignof(CRITICAL_SECTION) <= alignof(RecursiveLock));
  CreateSection(storage_);
}
RecursiveLock::~RecursiveLock() {
  DeleteCriticalSection(Section(storage_));
  Section(storage_)->~CRITICAL_SECTION();
}
void RecursiveLock::Enter() { EnterCriticalSection(Section(storage_)); }
void RecursiveLock::Leave() { LeaveCriticalSection(Section(storage_)); }

// A critical section may be entered again by its holder; the driver never does so with this lock.
Lock::Lock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof storage_);
  static_assert(alignof(CRITICAL_SECTION) <= alignof(Lock));
  CreateSection(storage_);
}
Lock::~Lock() {
  DeleteCriticalSection(Section(storage_));
  Section(storage_)->~CRITICAL_SECTION();
}
void Lock::Enter() { EnterCriticalSection(Section(storage_)); }
void Lock::Leave() { LeaveCriticalSection(Section(storage_)); }

void RefreshTimeZone() { _tzset(); }

LocalTime MachineNow() {
  time_t now = time(nullptr);
  // The C runtime keeps the result of localtime per thread; it is copied at once.
  const struct tm* local = localtime(&now);
  if (local == nullptr) return LocalTime{1970, 1, 1, 4, 0, 0, 0};
  return LocalTime{static_cast<unsigned>(local->tm_year + 1900), static_cast<unsigned>(local->tm_mon + 1),
                   static_cast<unsigned>(local->tm_mday),        static_cast<unsigned>(local->tm_wday),
                   static_cast<unsigned>(local->tm_hour),        static_cast<unsigned>(local->tm_min),
                   static_cast<unsigned>(local->tm_sec)};
}

void MachineShowMessageBox(const char* text, const char* caption) { MessageBoxA(nullptr, text, caption, MB_OK); }

void SleepMs(uint32_t ms) { Sleep(ms); }

bool StartThread(void (*body)(void*), void* arg) {
  for (ThreadStart& start : g_threadStarts) {
    bool expected = false;
    if (!start.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
    start.body = body;
    start.arg = arg;
    uintptr_t handle = _beginthreadex(nullptr, 0, ThreadEntry, &start, 0, nullptr);
    if (handle == 0) {
      start.taken.store(false, std::memory_order_release);
      return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
  }
  return false;
}

// Replaces an existing target, as rename does on POSIX.
bool RenameFile(const char* from, const char* to) { return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0; }
bool DeleteFile(const char* path) { return DeleteFileA(path) != 0; }

bool AppendToFile(const char* path, const char* text, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) return false;
  // The link itself is opened rather than its target, and then refused as not a plain file.
  HANDLE handle = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!IsPlainFile(handle)) {
    CloseHandle(handle);
    return false;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT);
  if (fd < 0) {
    CloseHandle(handle);
    return false;
  }
  // In text mode the count is that of the bytes handed in, line feeds counted once.
  const int written = _write(fd, text, static_cast<unsigned>(length));
  _close(fd);  // closes the handle as well
  return written == static_cast<int>(length);
}

OpenOutcome OpenRegularFile(const char* path, FileHandle& file) {
  file = kInvalidFile;
  // Backup semantics let a directory be opened, so that it is told apart from a file that cannot
  // be opened; the share modes let the file be renamed and deleted while it is open.
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OpenOutcome::kMissing;
    return error == ERROR_PIPE_BUSY ? OpenOutcome::kNotRegular : OpenOutcome::kFailed;
  }
  if (!IsPlainFile(handle)) {
    CloseHandle(handle);
    return OpenOutcome::kNotRegular;
  }
  file = reinterpret_cast<FileHandle>(handle);
  return OpenOutcome::kOpened;
}

int ReadFromFile(FileHandle file, char* buffer, int room) {
  if (file == kInvalidFile || room <= 0) return 0;
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(room), &got, nullptr)) return -1;
  return static_cast<int>(got);
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool RewindFile(FileHandle file) {
  return file != kInvalidFile &&
         SetFilePointer(reinterpret_cast<HANDLE>(file), 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

bool IsFileAt(FileHandle file, const char* path) {
  if (file == kInvalidFile) return false;
  HANDLE named = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool same = IsPlainFile(named) && GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &a) &&
                    GetFileInformationByHandle(named, &b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool CreateUniqueFile(const char* prefix, char* name, size_t room) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned salt = (GetTickCount() * 2654435761u) ^ (GetCurrentProcessId() << 16) ^ counter.fetch_add(7919);
    const int length = std::snprintf(name, room, "%s%08X", prefix, salt);
    if (length < 0 || static_cast<size_t>(length) >= room) return false;
    // CREATE_NEW fails on anything already at the name, a directory or a link included.
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetLastError() != ERROR_ACCESS_DENIED) {
      return false;
    }
  }
  return false;
}

char PathSeparator() { return '\\'; }

// Each successful call counts once with Winsock; the library is never shut down.
bool SocketsStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Socket ListenTcp(const char* address, uint16_t port, int backlog) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &local.sin_addr) != 1) return kInvalidSocket;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return kInvalidSocket;
  // Without it another socket may bind the same port with SO_REUSEADDR and take its connections.
  BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, backlog) != 0) {
    closesocket(listener);
    return kInvalidSocket;
  }
  return FromNative(listener);
}

Socket Accept(Socket listener) {
  if (listener == kInvalidSocket || !WaitReadable(listener)) return kInvalidSocket;
  return FromNative(accept(AsNative(listener), nullptr, nullptr));
}

int PollReadable(Socket socket) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(AsNative(socket), &readable);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(AsNative(socket), &failed);
  timeval immediately{0, 0};
  int result = select(0, &readable, nullptr, &failed, &immediately);
  if (result == SOCKET_ERROR) return -1;
  return FD_ISSET(AsNative(socket), &readable) || FD_ISSET(AsNative(socket), &failed) ? 1 : 0;
}

int Receive(Socket socket, char* buffer, int room) {
  if (room <= 0) return 0;
  if (!WaitReadable(socket)) return IsShut(socket) ? 0 : -1;
  int got = recv(AsNative(socket), buffer, room, 0);
  return got == SOCKET_ERROR ? -1 : got;
}

bool SetNonBlocking(Socket socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(AsNative(socket), FIONBIO, &nonBlocking) == 0;
}

int Send(Socket socket, const char* data, int length) {
  int sent = send(AsNative(socket), data, length, 0);
  if (sent == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return sent;
}

void ShutdownAndClose(Socket socket) {
  if (socket == kInvalidSocket) return;
  shutdown(AsNative(socket), SD_BOTH);
  closesocket(AsNative(socket));
  ForgetShut(socket);
}

void Shutdown(Socket socket) {
  if (socket == kInvalidSocket) return;
  MarkShut(socket);
  shutdown(AsNative(socket), SD_BOTH);
}

}  // namespace qv::platform
