// Shared pieces of the fuzz targets: a reader that turns the fuzzer's bytes into decisions, host-owned
// Dcbs that are freed as soon as the driver gives them back (so that a later touch is a
// use-after-free the sanitizer sees), a trace sink that reads every byte it is handed, and the
// checks of what must always hold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvane/driver_abi.h"
#include "records/driver_info.h"
#include "support/fake_host.h"

namespace qv {
struct Channel;
}

namespace qvfuzz {

// A broken rule is a finding: say which and stop, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, const char* what);
#define QV_FUZZ_CHECK(condition)                                      \
  do {                                                                \
    if (!(condition)) ::qvfuzz::Fail(__FILE__, __LINE__, #condition); \
  } while (0)

// True when the environment variable QV_FUZZ_KNOWN (a comma-separated list) names this finding, so
// that a longer run can look past a finding that is already reported and not yet mended.
bool KnownFinding(const char* name);

// Writes size bytes to path, made or emptied first (0600); a failure is a finding of the harness.
void WriteWholeFile(const std::string& path, const void* data, size_t size);

// Appends a frame as it goes on the line around data: leading zero, address, control, type, data,
// the check byte over address to data, trailing zero.
void AppendFrame(uint8_t address, uint8_t control, uint8_t type, const std::vector<uint8_t>& data,
                 std::vector<uint8_t>& out);

// Consumes the input from the front; once it is used up every read gives 0 (or an empty run).
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  uint8_t Byte();
  uint16_t Word();
  uint32_t Long();
  // 0 .. count - 1 (count > 0).
  unsigned Below(unsigned count) { return count == 0 ? 0 : Byte() % count; }
  // A run of at most maxLength bytes; its length is the next byte (cut to what is left).
  std::vector<uint8_t> Run(size_t maxLength);
  // The next length bytes (fewer when the input ends).
  std::vector<uint8_t> Take(size_t length);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Copies at most room bytes of from (nothing for an empty run); returns the bytes copied.
size_t CopyInto(void* to, const std::vector<uint8_t>& from, size_t room);

// The unit types the host may name, in the order of their numbers.
extern const int32_t kUnitTypes[];
extern const size_t kUnitTypeCount;

// One Dcb of the host with its buffer, each in a heap block of its own and of exactly its size,
// so that the sanitizer sees every byte the driver touches outside them.
struct HostRequest {
  Dcb* dcb = nullptr;
  uint8_t* buffer = nullptr;
  size_t bufferSize = 0;
  int completions = 0;
  bool returned = false;    // given back to the host (replied, drained or cancelled)
  bool persistent = false;  // made by a target's set-up: never freed, put back before every input
  bool queued = false;      // in a channel's queue at the last Collect
};

// The Dcbs of one run. The completion of every Dcb made here counts its completions; a Dcb given
// back is freed at the next Collect, so the driver must not touch it after its reply. Dcbs made by a
// target's set-up are kept across inputs instead (see Snapshot): their bytes are put back, and they
// count as the driver's again, before every input.
class RequestPool {
 public:
  RequestPool();
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  static RequestPool& Current();

  // A new Dcb for the channel with a buffer of bufferSize bytes (no buffer for 0); bufLen as given.
  HostRequest& Make(int8_t cmd, int16_t channel, size_t bufferSize, int16_t bufLen);
  // Records a reply through the Dcb's completion.
  void OnCompletion(Dcb* dcb);
  // Marks every Dcb that is in no open channel's queue as given back (replied, drained, cancelled,
  // or never queued) and frees every Dcb given back.
  void Collect();
  // Every Dcb that is still the driver's.
  std::vector<HostRequest*> Pending();
  bool AnyPending() const;
  HostRequest* Find(const Dcb* dcb);
  // Marks every Dcb made so far as one of the set-up.
  void MarkPersistent();
  // Before an input: the set-up's Dcbs are the driver's again with no completion yet.
  void ResetPersistent();
  // The set-up's Dcbs and their buffers, for the snapshot.
  std::vector<HostRequest*> PersistentRequests();

  size_t made() const { return made_; }
  size_t completed() const { return completed_; }

 private:
  std::vector<HostRequest*> live_;
  size_t made_ = 0;
  size_t completed_ = 0;
};

int32_t QV_CALL PoolCompletion(Dcb* dcb);

// A trace sink that checks the length word and reads every byte and the title.
void QV_CALL ReadingTraceSink(const char* title, const void* data, uint32_t lengthWord);

// With QV_FUZZ_VERBOSE set (for replays), the trace sink for every channel of a run: prints each
// trace to standard error, after the checks of ReadingTraceSink.
bool Verbose();
void QV_CALL PrintingTraceSink(const char* title, const void* data, uint32_t lengthWord);
// Installs the printing sink with extended Dcb traces on the channel when Verbose().
void TraceWhenVerbose(qv::Channel& channel);

// Puts the address text pointer into an InitUnit parameter block (byte 14 of buf).
void SetAddressText(HostRequest& request, const char* text);
// The InitUnit parameter block size: the pointer at byte 14 and the pointer itself.
constexpr size_t kInitBlockSize = 14 + sizeof(const char*);

// The size a command's parameter block must have whatever bufLen says (0: bufLen decides).
size_t ContractBufferSize(int8_t cmd);

// The checks that hold for a channel between two host calls: the counters of the queue, the
// exchange's references and the receive buffer.
void CheckChannel(qv::Channel& channel, RequestPool& pool);

// Runs Driver and collects what it gave back.
intptr_t Call(RequestPool& pool, HostRequest& request);

// The driver's sizes of the host-allocated records.
const DriverInfo& Info();

// The state of the driver and the fake host after a target's set-up (channels opened, initialised,
// units bound), put back after every input (so that what an input allocated is freed within it), so that an input
// starts from exactly that state without opening and closing channels again: the bytes of the channel and unit records
// and of the set-up's Dcbs, the channel table, the host's timers, clock, ports and captures. A channel the input closed
// and opened again is replaced by the kept one; the record the input opened is freed.
class Snapshot {
 public:
  // Memory whose bytes are put back.
  void Keep(void* memory, size_t size);
  // Takes the open channels (records and unit tables), the pool's set-up Dcbs and the host's state.
  void Take(qvtest::FakeHost& host, RequestPool& pool);
  void Restore(qvtest::FakeHost& host, RequestPool& pool);

 private:
  struct Region {
    void* memory;
    std::vector<uint8_t> bytes;
  };
  struct PortState {
    std::string name;
    int16_t readStatus;
    size_t readChunk;
    int shortWriteBy;
    QvChannelCallback handler;
    int32_t handlerChannel;
    int handlerInstalls;
    int handlerRemovals;
    qvtest::ByteQueue incoming;
  };
  std::vector<Region> regions_;
  std::vector<qv::Channel*> table_;
  int32_t openChannels_ = 0;
  std::vector<qvtest::FakeTimer> timers_;
  int timerCreates_ = 0;
  uint64_t now_ = 0;
  std::vector<qvtest::FakeHost::Delivery> deliveries_;
  std::vector<PortState> ports_;
  size_t memories_ = 0;
  std::vector<int> openedChannels_;
};

// Every channel slot a harness may use.
constexpr int kHarnessChannelSlots = 8;

}  // namespace qvfuzz
