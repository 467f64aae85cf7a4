// The native host runtime: it loads nothing of the driver but its public interface (Driver,
// BindHostRuntime and the shared records), and gives the driver timers, ports, queues, a parameter
// store and a trace sink, all on one event-loop thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel_memory.h"
#include "driver_key_ranges.h"
#include "event_loop.h"
#include "ini_store.h"
#include "line_output.h"
#include "ports.h"
#include "quorvane/driver_abi.h"

namespace qvhost {

// A host request with its own buffer; done runs when the driver completes it.
struct Request {
  Dcb dcb;  // first: the completion finds the request from the Dcb's address
  uint8_t buffer[512];
  bool finished = false;
  std::function<void(Request&)> done;
  Request();
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  static Host& Current();

  EventLoop& Loop() { return loop_; }

  // Parameter store (section QUORVANE). A value of one of the driver's keys that the driver would
  // misread (not a number, out of its range) is refused with its file and line.
  bool LoadIni(const std::string& path, std::string& error);
  // The [QUORVANE] keys of a file, checked as LoadIni checks them, by their lower-case names.
  static bool ReadKeys(const std::string& path, std::map<std::string, std::string>& keys, std::string& error);
  // A configuration read again: its keys take the place of all the keys held.
  void ReplaceParams(std::map<std::string, std::string> keys) { params_ = std::move(keys); }
  const std::map<std::string, std::string>& Params() const { return params_; }
  void SetParam(const std::string& key, const std::string& value);
  const std::string* Param(const std::string& key) const;

  void ConfigurePort(const std::string& name, const PortSettings& settings);
  // Makes the tap each channel's port gets when the driver opens the channel (a line capture).
  void SetPortTaps(std::function<PortTap(int channel)> makeTap) { makeTap_ = std::move(makeTap); }

  // Trace sink output (null: none), and the directory of the driver's daily log. A packet's trace
  // line ends with what `describe` says of it (given the trace's title and bytes), when it says
  // anything: the command hands in the captures' decoder.
  using TraceDescriber = std::function<std::string(const char* title, const uint8_t* bytes, size_t length)>;
  void SetTraceOutput(FILE* out, TraceDescriber describe = {}) {
    traceOut_ = out;
    describeTrace_ = std::move(describe);
  }
  void SetLogDirectory(const std::string& directory) { logDirectory_ = directory; }

  // Binds the runtime table, installs the service function and reads the info block.
  bool Attach(std::string& error);
  const DriverInfo* Info() const { return info_; }

  // Opens a channel; returns its number or -1 with the driver's error code.
  int OpenChannel(const std::string& portName, int16_t unitCount, int32_t& driverError);
  int32_t InitChannel(int channel);
  // Binds a unit by its address text ("12", "system"); returns the unit index or -1; the init
  // request stays queued and runs on the line (done is called when it completes).
  int InitUnit(int channel, const std::string& addressText, std::function<void(Request&)> done);
  // Frees a unit's record (its cached words go with it).
  int32_t StopUnit(int channel, int16_t unitIndex);
  // Queues a read/write; the Request lives until done has run (the host keeps it).
  Request* Submit(int channel, int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType,
                  int16_t ucnt, const void* data, int16_t length, std::function<void(Request&)> done);
  DriverStats Statistics(int channel);
  void EnableTrace(int channel, uint8_t mode);
  // Stops and closes every channel opened here.
  void CloseAll();
  // Stops and closes one channel, and its port.
  void CloseChannel(int channel);

  uint64_t errorReports = 0;
  std::vector<int> channels;

  // Line supervision: a line that goes (end of stream, hang-up, read or write error, reset) is
  // closed at once and opened again with a back-off from kReconnectFirstMs doubling to
  // kReconnectLastMs; each change is told to onLineState.
  static constexpr uint32_t kReconnectFirstMs = 1000;
  static constexpr uint32_t kReconnectLastMs = 30000;
  static constexpr uint32_t kSupervisionMs = 250;
  enum class LineState { Up, Down };
  struct LineEvent {
    int32_t channel;
    std::string port;
    LineState state;
    std::string detail;  // why it went, or when it is tried again
  };
  std::function<void(const LineEvent&)> onLineState;
  // False while the channel's line is down; true for a channel without a port here.
  bool LineUp(int32_t channel) const;
  uint32_t Reconnects(int32_t channel) const;

  // Runtime operations (called by the driver through the table).
  Port* PortByHandle(int16_t handle);
  LineOutput* OutputByHandle(int16_t handle);
  int16_t OpenPort(const char* name, void* portBlock);
  // What OpenPort answers for a port it could not open.
  static constexpr int16_t kPortNotOpened = 2;
  // Why the last port the driver asked for could not be opened; empty after one that opened.
  const std::string& LastOpenError() const { return lastOpenError_; }
  int16_t SetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel);
  intptr_t Service(int32_t code, intptr_t a, intptr_t b);
  void Trace(const char* title, const void* data, uint32_t lengthWord);

 private:
  // Where an InitUnit request's buffer holds the unit's address text, after the parameter block.
  static constexpr size_t kInitUnitTextAt = 64;
  struct OpenPortEntry {
    std::unique_ptr<Port> port;
    std::unique_ptr<LineOutput> output;  // after port: it goes first
    QvChannelCallback handler = nullptr;
    int32_t channel = -1;
    bool down = false;
    uint32_t backoffMs = 0;
    int reconnectTimer = -1;
    uint32_t reconnects = 0;
    uint64_t openedMs = 0;  // when it was last opened (loop time)
    int connectTimer = -1;  // gives up a connection to a device server that does not answer
  };
  // A TCP line closed by its far end this soon after it was opened is likely a second master refused.
  static constexpr uint64_t kClosedAtOnceMs = 1000;
  std::string ClosedReason(int16_t handle) const;
  const OpenPortEntry* EntryOfChannel(int32_t channel) const;
  void WatchPort(int16_t handle);
  void Supervise();
  void LineLost(int16_t handle, const std::string& reason);
  void TryReconnect(int16_t handle);
  // A TCP connection under way is completed from the loop, never waited for.
  void WatchConnect(int16_t handle);
  void ConnectProgress(int16_t handle);
  void ConnectMade(int16_t handle);
  void ConnectFailed(int16_t handle, const std::string& error);
  void TellLineState(const OpenPortEntry& entry, LineState state, const std::string& detail);
  int supervisionTimer_ = -1;
  const OpenPortEntry* PortInUse(const std::string& name) const;
  uint32_t HeldOutputMs(int32_t channel) const;
  void DropHandedBackRequests();
  static constexpr size_t kFirstRequestSweep = 64;
  EventLoop loop_;
  std::map<std::string, std::string> params_;
  std::map<std::string, PortSettings> portSettings_;
  std::vector<OpenPortEntry> ports_;
  std::unordered_map<std::string, int16_t> deviceOwners_;     // each key of an open port's device -> its handle
  mutable std::unordered_map<int32_t, size_t> channelPorts_;  // channel -> its port's handle, as last found
  std::string lastOpenError_;
  bool OpenPortAhead(const std::string& name);
  std::unique_ptr<Port> portAhead_;     // opened by OpenChannel for the driver's PortOpen
  std::vector<int32_t> timerChannels_;  // by timer handle
  // By channel number, while the channel is open.
  std::map<int, std::unique_ptr<qvkit::ChannelMemory>> memories_;
  std::vector<std::unique_ptr<Request>> requests_;
  size_t sweepRequestsAt_ = kFirstRequestSweep;  // requests_ is swept of handed-back requests at this size
  std::string logDirectory_;
  FILE* traceOut_ = nullptr;
  std::function<PortTap(int channel)> makeTap_;
  TraceDescriber describeTrace_;
  const DriverInfo* info_ = nullptr;
  std::string lastString_;
};

}  // namespace qvhost
