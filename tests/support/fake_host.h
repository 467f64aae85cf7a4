// An in-process host for tests: a service function on a virtual clock, the queue operations, scripted
// ports, a parameter store, and captures of traces, message boxes and error reports. Deterministic:
// nothing sleeps and nothing reads the real clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// "00 02 17" style text of bytes (upper-case hex, blank separated) and back.
std::string Hex(const uint8_t* bytes, size_t length);
std::string Hex(const Bytes& bytes);
Bytes FromHex(const std::string& text);

struct TraceRecord {
  std::string title;
  Bytes data;
  uint32_t lengthWord;
};

// Bytes waiting on a port: appended at the back, taken from the front. Its storage is kept when it
// empties, so that a long run of exchanges allocates nothing here.
class ByteQueue {
 public:
  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  void clear() {
    bytes_.clear();
    head_ = 0;
  }
  Bytes::const_iterator begin() const { return bytes_.begin() + static_cast<std::ptrdiff_t>(head_); }
  Bytes::const_iterator end() const { return bytes_.end(); }
  void Append(const uint8_t* data, size_t length);
  // Moves up to room bytes from the front into to; returns how many.
  size_t Take(uint8_t* to, size_t room);

 private:
  Bytes bytes_;
  size_t head_ = 0;
};

struct FakePort {
  std::string name;
  int16_t handle = 0;
  uint32_t lineSpeed = 9600;
  int16_t openStatus = 0;
  int16_t portParamSeenValue = 0;    // *portParam as PortOpen found it
  int16_t* portParamSeen = nullptr;  // the address PortOpen was handed
  int16_t portParamAnswer = 0;       // written there by PortOpen when non-zero
  int16_t initStatus = 0;
  int16_t readStatus = 0;     // returned by the next reads while non-zero
  int16_t handlerStatus = 0;  // returned by PortSetReceiveHandler
  int shortWriteBy = 0;       // the port takes this many bytes less than offered
  size_t readChunk = 0;       // at most this many bytes per read (0: as many as fit)
  std::vector<Bytes> writes;  // every PortWrite, as offered (while recordWrites is set)
  bool recordWrites = true;
  std::vector<std::pair<int16_t, int16_t>> breaks;  // PortBreak arguments
  ByteQueue incoming;
  QvChannelCallback handler = nullptr;
  int32_t handlerChannel = -1;
  int handlerInstalls = 0;
  int handlerRemovals = 0;
  // Called after every write with the bytes the port took (the simulator hooks in here).
  std::function<void(FakePort&, const Bytes&)> onWrite;
  Bytes written;  // what onWrite is handed, kept from write to write
};

struct FakeTimer {
  int32_t channel = -1;
  QvChannelCallback callback = nullptr;
  bool armed = false;
  uint64_t due = 0;
  uint32_t lastStartMs = 0;
  bool deleted = false;
  int starts = 0;
};

// Host memory for one channel and its unit table.
struct ChannelMemory {
  std::unique_ptr<std::max_align_t[]> channel;
  std::unique_ptr<std::max_align_t[]> units;
  std::vector<uint8_t> params;  // ChannelOpenParams with the port name
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  static FakeHost& Current();

  // Installs the service function through command 0 (done by the constructor).
  void InstallService();
  // Binds the runtime table again, with a log directory ("" for none).
  int32_t Bind(const std::string& logDirectory);

  // Virtual clock.
  uint32_t Now() const { return static_cast<uint32_t>(now_); }
  void Advance(uint32_t ms);  // fires due timers in order of their due time
  void SetNow(uint64_t ms) { now_ = ms; }

  // Timers.
  std::vector<FakeTimer> timers;
  int failTimerCreateAt = -1;  // the n-th create (from 0) returns -1
  int timerCreates = 0;
  const FakeTimer* TimerOf(int16_t handle) const;

  // Ports by name (created on first use).
  FakePort& Port(const std::string& name);
  FakePort* PortByHandle(int16_t handle);
  // Queues bytes on the port and calls its receive handler, if one is installed.
  void Deliver(const std::string& portName, const Bytes& bytes);
  // The same, when the virtual clock has advanced ms from now (processed by Advance with the timers).
  void DeliverAfter(const std::string& portName, Bytes bytes, uint32_t ms);
  struct Delivery {
    uint64_t due;
    uint64_t order;
    std::string portName;
    Bytes bytes;
  };
  std::vector<Delivery> deliveries;
  uint64_t deliveryOrder = 0;
  std::map<std::string, FakePort> ports;

  // Parameter store (section QUORVANE); keys read, in order, unless recordKeysRead is off (the fuzz
  // targets, whose every input reads the keys again).
  std::map<std::string, int32_t, std::less<>> ints;
  std::map<std::string, std::string, std::less<>> strings;
  std::vector<std::string> keysRead;
  bool recordKeysRead = true;

  // Captures.
  std::vector<TraceRecord> traces;
  std::vector<std::pair<std::string, std::string>> messageBoxes;
  int unknownErrorReports = 0;
  std::vector<Dcb*> completions;  // Dcbs whose completion ran (TestCompletion)
  uint32_t ConvertFloatCalls = 0;

  // Channels opened through OpenChannel below; closed by the destructor if still open.
  // Returns the Dcb of the open command (its channel and driverError tell the result).
  Dcb OpenChannel(const std::string& portName, int16_t unitCount = 8);
  std::vector<std::unique_ptr<ChannelMemory>> memories;
  // portParam of the next open-parameter block.
  int16_t nextPortParam = 0;
  // Byte the next channel and unit memory is filled with before it is handed to the driver.
  uint8_t memoryFill = 0;
  std::vector<int> openedChannels;

  // Queue helpers for tests.
  static std::vector<Dcb*> QueueContents(void* queue);

  // A Dcb preset for a channel command, with the recording completion.
  static Dcb MakeDcb(int8_t cmd, int16_t channel = 0);

  // Runs Driver.
  static intptr_t Call(Dcb& dcb);

  uint64_t now_ = 1000;

 private:
  void CloseOpenChannels();
};

// Completion that records the Dcb in the current host's completions.
int32_t QV_CALL TestCompletion(Dcb* dcb);

// Channel trace sink (TraceCallback, or command 15's) that records each trace in the current host's
// traces.
void QV_CALL RecordTrace(const char* title, const void* data, uint32_t lengthWord);

// The labels of the completion traces ("DoReply ...") among traces, in order: the text between
// " desc: " and " buf: ". Only those of that Dcb when one is given.
std::vector<std::string> CompletionLabels(const std::vector<TraceRecord>& traces, const Dcb* dcb = nullptr);

}  // namespace qvtest
