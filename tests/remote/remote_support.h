// Helpers of the program port and control file tests: a loopback TCP client that waits with poll and
// time-outs, free ports, temporary directories, and the arrangement of units under ProgramLock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "records/channel.h"

namespace remotetest {

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t FreePort();

// True when a socket listens on 127.0.0.1 (or all addresses) at that port (read from /proc/net/tcp).
bool IsListening(uint16_t port);

// Runs check until it holds or the time-out passes; true when it held.
bool WaitUntil(const std::function<bool()>& check, int timeoutMs = 5000);
// True when check holds at every look during the whole period.
bool HoldsFor(const std::function<bool()>& check, int periodMs);

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // One attempt; true when the TCP connection was made. receiveBuffer > 0 sets the socket's
  // receive buffer first (a small one makes a client that does not read stop the sender soon).
  bool ConnectOnce(uint16_t port, int receiveBuffer = 0);
  // Tries again while the server is not (yet) listening, until the time-out.
  bool Connect(uint16_t port, int timeoutMs = 5000);
  void Close();
  bool connected() const { return fd_ >= 0; }

  bool Send(const std::string& text);
  // Sends what the socket takes at once; returns the bytes sent (less than the text when the
  // socket is full, 0 also when the connection failed).
  size_t SendWithoutWaiting(const std::string& text);
  // The next line with its line feed; "" when none came within the time-out or the server closed.
  std::string ReadLine(int timeoutMs = 3000);
  // Everything that arrives within the period (or until the server closes).
  std::string ReadFor(int periodMs);
  // True when the server closes the connection within the time-out; what arrived before is kept in
  // received().
  bool WaitClosed(int timeoutMs = 3000);
  bool closedByServer() const { return closed_; }
  const std::string& received() const { return pending_; }

 private:
  // Reads what is there within timeoutMs; false on close or error.
  bool Fill(int timeoutMs);

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool FileExists(const std::string& path);
// Names in the file's directory that begin with the file's name and then suffix: a control file's
// work files, whatever their own characters.
int FilesNamedAfter(const std::string& path, const std::string& suffix);
// Everything the driver's daily logs in the directory hold, files in name order ("" when none).
std::string LogText(const std::string& directory);
// How often text occurs in the logs of the directory.
int LogCount(const std::string& directory, const std::string& text);
// Writes the file whole under a temporary name and renames it into place, so the watcher never
// sees it half written.
void WriteFileAtomically(const std::string& path, const std::string& content);

struct UnitState {
  uint8_t address = 5;
  uint8_t onLine = 1;
  uint8_t mode = 0;
  int16_t inUse = 1;
};
// Sets the unit record at index of an open channel under ProgramLock.
void ArrangeUnit(int channel, int index, const UnitState& state);

// Runs body with the channel record under ProgramLock.
void WithChannel(int channel, const std::function<void(qv::Channel&)>& body);

// Appends one program answer entry (its first byte is its length) to the channel's ProgramBuffer.
void StoreProgramAnswer(int channel, const std::string& hexBytes);

}  // namespace remotetest
