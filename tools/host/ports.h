// Ports by name: serial devices (termios raw 8N1), "tcp:HOST:PORT" for serial device servers, with an
// option that drops the echo half-duplex RS-485 adapters send back.
#pragma once
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvhost {

struct PortSettings {
  uint32_t baud = 9600;
  bool dropEcho = false;
  bool operator==(const PortSettings&) const = default;
};

// Sees what a port puts on the line and takes from it (a line capture): bytes as written, bytes as
// read (after echo dropping), and each break with its pause.
struct PortTap {
  std::function<void(const uint8_t* bytes, int length)> sent;
  std::function<void(const uint8_t* bytes, int length)> received;
  std::function<void(int breakMs, int pauseMs)> breakSent;
};

class Port {
 public:
  // A TCP device server that takes longer to accept the connection is counted as not there.
  static constexpr int kConnectTimeoutMs = 2000;

  // Opens the port; returns false with a message on failure. A TCP connection is only started: the
  // port is Connecting until FinishConnect, called once the socket is writable, completes it, so no
  // open waits on a device server.
  bool Open(const std::string& name, const PortSettings& settings, std::string& error);
  void Close();
  ~Port() { Close(); }

  // True while a TCP connection is started and not yet made; the port reads and writes nothing.
  bool Connecting() const { return connecting_; }
  // Completes a started connection: 1 made, 0 still under way (the next address is being tried),
  // -1 failed (the port is closed and error says why).
  int FinishConnect(std::string& error);
  // For a tool with one line and nothing else to serve (sniff): waits up to kConnectTimeoutMs for a
  // started connection; true once it is made (at once for a port not connecting).
  bool WaitConnected(std::string& error);

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  uint32_t Baud() const { return settings_.baud; }
  bool IsTcp() const { return tcp_; }
  // True once the line has failed for good: the other end closed, hung up or reset it.
  bool Gone() const { return gone_; }

  // Bytes read (0 when none are waiting); -1 when the line is gone.
  int Read(uint8_t* buffer, int room);
  // Bytes written (all, unless the line fails).
  int Write(const uint8_t* bytes, int length);
  // Starts (on) or ends (off) a line break on a serial device; nothing over TCP.
  void SetBreak(bool on);
  // Tells the tap of a break and pause that start now.
  void TapBreak(int breakMs, int pauseMs) {
    if (tap_.breakSent) tap_.breakSent(breakMs, pauseMs);
  }
  void SetTap(PortTap tap) { tap_ = std::move(tap); }

 private:
  int ReadLine(uint8_t* buffer, int room);
  bool OpenSerial(std::string& error);
  bool OpenTcp(const std::string& hostPort, std::string& error);
  // Starts connecting to the addresses from next on: true once one is made or under way.
  bool ConnectFrom(size_t next, std::string& error);
  int fd_ = -1;
  bool tcp_ = false;
  bool connecting_ = false;
  // A serial line's settings as they were before it was opened here, put back when it is closed.
  bool restoreTerminal_ = false;
  termios savedTerminal_{};
  // A device server's addresses, resolved at the first open and kept for every open again, so that
  // no reconnect waits on a name service.
  std::vector<std::vector<uint8_t>> addresses_;
  std::string resolvedFor_;
  size_t tryingAddress_ = 0;
  int lastFailure_ = 0;
  bool gone_ = false;
  std::string name_;
  PortSettings settings_;
  // The request last written while echo dropping is on, and how many of its bytes have come back so
  // far (held back until the whole echo is seen or a byte differs).
  std::vector<uint8_t> echo_;
  size_t echoMatched_ = 0;
  PortTap tap_;
};

// What a port name reaches, as keys: for "tcp:HOST:PORT" each address and port the name resolves to,
// for a device file its device number (any other file: its file number), else the name itself. Two
// names reach one device when they share a key.
std::vector<std::string> DeviceKeys(const std::string& name);
// Two port names of one device: the same name, the same device file reached by another name, or
// one TCP device server named two ways (localhost, 127.1, a port with a leading zero).
bool SameDevice(const std::string& a, const std::string& b);

// The termios speed constant for a baud rate; false when the rate has none.
bool BaudConstant(uint32_t baud, unsigned& speed);

}  // namespace qvhost
