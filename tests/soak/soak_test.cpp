// Soak on the virtual clock: 16 channels with 32 simulated units each, every fault of the simulator
// at 5 %, host requests of every unit type at random. Afterwards every request was completed exactly
// once or drained by StopChannel, "Outstanding DCB's" equalled what was still queued, and the live heap
// of the process did not grow after the warm-up (the first virtual hour, or the first quarter of a
// shorter run). The figures are printed.
//
// The default run is short (0.25 virtual hours); QV_SOAK_HOURS sets another length, e.g.
// QV_SOAK_HOURS=24 for the full day.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "support/sim_line.h"

// ---- live heap: every allocation of the program carries its size in a header ---------------------

namespace {

// Both counters are constant-initialised, so they are ready for allocations made while other
// globals are still being constructed. They are atomic because operator new and delete can run on
// more than one thread.
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_liveBlocks{0};
// The header is as wide as the strictest fundamental alignment, so the address behind it stays as
// well aligned as the one malloc returned. It must also be wide enough for the size_t stored in
// it.
constexpr size_t kHeader = alignof(std::max_align_t);

// Stores the requested size at the start of the block and hands out the address just behind the
// header. Only the requested bytes are counted: a request for 100 adds 100 to g_liveBytes,
// whatever the header takes. A request for 0 still gives a non-null pointer, because the header
// alone is allocated.
void* Allocate(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  g_liveBytes += static_cast<int64_t>(size);
  ++g_liveBlocks;
  return static_cast<char*>(block) + kHeader;
}

// Steps back over the header to find the size, so it may only be given pointers that came from
// Allocate. The size has to be read before free, and null is accepted because delete of a null
// pointer is legal.
void Release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  g_liveBytes -= static_cast<int64_t>(*static_cast<size_t*>(block));
  --g_liveBlocks;
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
// The nothrow forms turn the bad_alloc of Allocate into a null result; letting it leave a noexcept
// function would end the process.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
// The size the language passes in is ignored. Release takes it from the header, so the sized and
// unsized forms subtract exactly what was added.
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }

using namespace qvtest;

namespace {

constexpr int kChannels = 16;
constexpr int kUnitsPerChannel = 32;
constexpr int kRecords = kUnitsPerChannel + 1;  // the system unit and 32 units
// Upper limit of requests one channel can have under way. It exceeds kRecords, so the 33
// initialisations of a channel find room even if none has been completed yet.
constexpr int kSlotsPerChannel = 48;
// The longest text written is 42 values of three digits plus the terminator, 127 bytes. SetText
// does not check the length, so a longer request format needs a larger buffer.
constexpr int kBufferBytes = 256;
constexpr double kFaultRate = 0.05;
// Has to divide 60000, because Run samples only when the clock stands exactly on a whole minute;
// with 100 that is every 600 steps.
constexpr uint32_t kStepMs = 100;

// One Dcb of the host with its buffer; the Dcb comes first so that a completion finds its slot.
struct Slot {
  Dcb dcb;
  uint8_t buffer[kBufferBytes];
  int channel = 0;
  // Set by Issue and cleared by SoakCompletion, or by StopAndCount for what is left. While it is
  // true FreeSlot passes the slot over, so a Dcb under way is not overwritten.
  bool owned = false;  // handed to the driver and not given back yet
};

struct Figures {
  uint64_t issued = 0;
  uint64_t completed = 0;
  uint64_t drained = 0;
  uint64_t completedTwice = 0;  // completions of a Dcb the driver did not hold
  uint64_t lost = 0;            // neither completed nor drained
  std::map<int32_t, uint64_t> codes;
  std::map<int32_t, uint64_t> typesIssued;
};

// The completion receives nothing but the Dcb, so it reaches the counters of the running fixture
// through this global. Only one Soak can therefore exist at a time.
Figures* g_figures = nullptr;
Slot* g_slots = nullptr;

// The cast from Dcb to Slot holds only while dcb is the first member and the Dcb really lies in a
// Slot. A completion for a slot that is not owned is counted apart and leaves completed alone, so
// a duplicate cannot make up for a missing completion in the final sum.
int32_t QV_CALL SoakCompletion(Dcb* dcb) {
  Slot* slot = reinterpret_cast<Slot*>(dcb);
  if (!slot->owned) {
    ++g_figures->completedTwice;
    return 0;
  }
  slot->owned = false;
  ++g_figures->completed;
  const int32_t code = dcb->driverError;
  ++g_figures->codes[code];
  return 0;
}

// atof gives 0 for text that is no number, so such text falls back to 0.25 hours just as zero, a
// negative value or an unset variable does.
double SoakHours() {
  const char* text = std::getenv("QV_SOAK_HOURS");
  if (text == nullptr || *text == '\0') return 0.25;
  const double hours = std::atof(text);
  return hours > 0 ? hours : 0.25;
}

class Soak {
 public:
  // The globals are set before the first request, since the initialisations already end in
  // SoakCompletion. The fixed seed makes the sequence of random draws repeatable. By the end 16 x
  // 33 = 528 initialisations have been issued, and they count in the figures like any later
  // request.
  Soak() : random_(20240517) {
    g_figures = &figures_;
    slots_.reset(new Slot[kChannels * kSlotsPerChannel]);
    g_slots = slots_.get();
    for (int channel = 0; channel < kChannels; ++channel) {
      const std::string port = "COM" + std::to_string(channel + 1);
      lines_[channel] = std::make_unique<SimLine>(host_, port, 1000 + channel);
      qvsim::Simulator& sim = lines_[channel]->sim;
      sim.faults.SetAllRates(kFaultRate);
      for (int address = 1; address <= kUnitsPerChannel; ++address) {
        qvsim::Unit* unit = sim.AddUnit(static_cast<uint8_t>(address));
        // The sets match what IssueRandom asks for: it uses the numbers 1, 2 with at most 42
        // values and 1, 3 with at most 5, and addresses single elements 1 to 10 in both.
        unit->DefineIntegerSet(1, 2, 60);
        unit->DefineRealSet(1, 3, 10);
        // Addresses 4, 8, 12 and so on up to 32 get true, so 8 of the 32 units on each channel
        // differ from the rest.
        unit->SetEventStamps(address % 4 == 0);
        // Random word addresses run from 0 to 239, so they stay below the first word given here.
        unit->ProtectWords(240, 10);
      }
      // Each channel scripts a different address: channel 0 uses unit 1, channel 15 uses unit 16.
      sim.ScriptCounter(static_cast<uint8_t>(1 + channel % kUnitsPerChannel), 1000, 2000, 5, 1, 0);
      const Dcb open = host_.OpenChannel(port, kRecords);
      // The number the host returns is kept and used in later requests; the loop index serves only
      // for the fixture's own arrays.
      numbers_[channel] = open.channel;
      EXPECT_EQ(open.driverError, 0);
      Dcb start = FakeHost::MakeDcb(qv::CMD_INIT_CHANNEL, open.channel);
      FakeHost::Call(start);
      for (int record = 0; record < kRecords; ++record) InitUnit(channel, record);
    }
  }

  // The lines go first, while host_ and both globals are still valid, so a completion during their
  // teardown would still find its counters.
  ~Soak() {
    for (auto& line : lines_) line.reset();
    g_figures = nullptr;
    g_slots = nullptr;
  }

  // Each step issues first and then advances the clock. With a chance of 0.12 per channel and 100
  // ms, a channel gets about 1.2 requests a second, and the default 0.25 hours try about 17280 in
  // all. That run has 900000 ms with 450000 ms of warm-up, so the minutes 1 to 7 count as warm-up
  // and 8 to 15 as later samples.
  void Run(double hours) {
    const uint64_t totalMs = static_cast<uint64_t>(hours * 3600.0 * 1000.0);
    // The first virtual hour lets the test host's and the simulator's containers reach their size
    // (every unit has to be asked a few times first); a run of under two hours uses its first half.
    const uint64_t warmupMs = std::min<uint64_t>(3600ull * 1000ull, totalMs / 2);
    warmupHours_ = static_cast<double>(warmupMs) / 3600000.0;
    const auto realStart = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < totalMs; at += kStepMs) {
      for (int channel = 0; channel < kChannels; ++channel) {
        if (Chance(0.12)) IssueRandom(channel);
      }
      host_.Advance(kStepMs);
      if ((at + kStepMs) % 60000 == 0) SampleAndTidy(at + kStepMs, warmupMs);
    }
    // Nothing new; what is under way runs to its end.
    host_.Advance(30000);
    realSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    hours_ = hours;
  }

  // "Outstanding DCB's" against the queue, then StopChannel drains what is left.
  void StopAndCount() {
    for (int channel = 0; channel < kChannels; ++channel) {
      qv::Channel* record = qv::ChannelAt(numbers_[channel]);
      ASSERT_NE(record, nullptr);
      const int32_t outstanding = record->Stats.outstandingDcbs;
      const size_t queued = FakeHost::QueueContents(record->Queue).size();
      EXPECT_EQ(outstanding, static_cast<int32_t>(queued)) << "channel " << channel;
      stillQueued_ += queued;
      AddStats(*record);
      Dcb stop = FakeHost::MakeDcb(qv::CMD_STOP_CHANNEL, numbers_[channel]);
      // This Dcb is a local and not part of a Slot, so SoakCompletion would read beyond it.
      stop.completion = nullptr;
      FakeHost::Call(stop);
      const int32_t after = record->Stats.outstandingDcbs;
      EXPECT_EQ(after, 0) << "channel " << channel;
    }
    for (int i = 0; i < kChannels * kSlotsPerChannel; ++i) {
      Slot& slot = slots_[i];
      if (!slot.owned) continue;
      const uint8_t pending = slot.dcb.pending;
      const int16_t hostError = slot.dcb.hostError;
      // Prepare zeroes the Dcb for each request, so a drained code found here belongs to this
      // request and not to an earlier use of the slot. An owned slot in any other state counts as
      // lost.
      if (pending == 0 && hostError == qv::HOST_ERROR_DRAINED) {
        ++figures_.drained;
      } else {
        ++figures_.lost;
      }
      slot.owned = false;
    }
  }

  // Sums and fault counts are zero until StopAndCount and CountFaults have run, so both come
  // first.
  void Print() const {
    std::printf("\nSoak: %.2f virtual hours in %.1f s, %d channels x %d units, every simulator fault at %.0f %%\n",
                hours_, realSeconds_, kChannels, kUnitsPerChannel, kFaultRate * 100);
    std::printf("  requests issued %llu: completed %llu, drained %llu, completed twice %llu, lost %llu\n",
                static_cast<unsigned long long>(figures_.issued), static_cast<unsigned long long>(figures_.completed),
                static_cast<unsigned long long>(figures_.drained),
                static_cast<unsigned long long>(figures_.completedTwice),
                static_cast<unsigned long long>(figures_.lost));
    std::printf("  queued at the end %zu (all drained)\n", stillQueued_);
    std::printf("  completion codes:");
    for (const auto& [code, count] : figures_.codes)
      std::printf(" %d:%llu", code, static_cast<unsigned long long>(count));
    std::printf("\n  unit types issued:");
    for (const auto& [type, count] : figures_.typesIssued)
      std::printf(" %d:%llu", type, static_cast<unsigned long long>(count));
    std::printf(
        "\n  packets sent %lld, resent %lld, received %lld, invalid %lld, cache hits %lld, polls rejected %lld\n",
        static_cast<long long>(sent_), static_cast<long long>(resent_), static_cast<long long>(received_),
        static_cast<long long>(invalid_), static_cast<long long>(cacheHits_), static_cast<long long>(rejectedPolls_));
    std::printf("  simulator faults:");
    for (size_t fault = 0; fault < qvsim::kFaultCount; ++fault) {
      std::printf(" %s %llu;", qvsim::FaultName(static_cast<qvsim::Fault>(fault)),
                  static_cast<unsigned long long>(faults_[fault]));
    }
    std::printf(
        "\n  live heap (sampled each virtual minute): warm-up of %.2f h peak %lld bytes in %lld blocks;"
        " after it peak %lld bytes in %lld blocks; at the end %lld bytes in %lld blocks\n",
        warmupHours_, static_cast<long long>(warmupPeakBytes_), static_cast<long long>(warmupPeakBlocks_),
        static_cast<long long>(laterPeakBytes_), static_cast<long long>(laterPeakBlocks_),
        static_cast<long long>(endBytes_), static_cast<long long>(endBlocks_));
  }

  // Adds to the totals, so a second call would double them. It needs the lines, which live until
  // the destructor.
  void CountFaults() {
    for (const auto& line : lines_) {
      for (size_t fault = 0; fault < qvsim::kFaultCount; ++fault) faults_[fault] += line->sim.counters.faults[fault];
    }
  }

  const Figures& figures() const { return figures_; }
  int64_t warmupPeakBytes() const { return warmupPeakBytes_; }
  int64_t laterPeakBytes() const { return laterPeakBytes_; }
  int64_t warmupPeakBlocks() const { return warmupPeakBlocks_; }
  int64_t laterPeakBlocks() const { return laterPeakBlocks_; }
  // sent_ is filled by StopAndCount and covers the whole run, so the count noted at the last
  // warm-up sample is taken off. The result means nothing before StopAndCount.
  int64_t packetsAfterWarmup() const { return sent_ - packetsAtWarmupEnd_; }
  double warmupHours() const { return warmupHours_; }
  bool sampledLater() const { return laterPeakBytes_ >= 0; }

 private:
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int Pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  // Searches the channel's own 48 slots from a random start and wraps around. For channel 2 with
  // start 47 it tries slot 143 first, then 96. Returns null when all 48 are under way.
  Slot* FreeSlot(int channel) {
    const int start = Pick(kSlotsPerChannel);
    for (int i = 0; i < kSlotsPerChannel; ++i) {
      Slot& slot = slots_[channel * kSlotsPerChannel + (start + i) % kSlotsPerChannel];
      if (!slot.owned) return &slot;
    }
    return nullptr;
  }

  // Resets the Dcb and the buffer completely, so nothing of the previous request survives. It
  // leaves owned alone and must only get a free slot. Callers fill in the buffer, and a ucnt other
  // than 1, afterwards.
  Slot& Prepare(Slot& slot, int channel, int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr,
                int8_t dataType) {
    std::memset(&slot.dcb, 0, sizeof slot.dcb);
    std::memset(slot.buffer, 0, sizeof slot.buffer);
    slot.channel = channel;
    slot.dcb.cmd = cmd;
    slot.dcb.channel = numbers_[channel];
    slot.dcb.unitIndex = unitIndex;
    slot.dcb.utype = utype;
    slot.dcb.uaddr = uaddr;
    slot.dcb.dataType = dataType;
    slot.dcb.ucnt = 1;
    slot.dcb.buf = slot.buffer;
    slot.dcb.bufLen = kBufferBytes;
    slot.dcb.completion = SoakCompletion;
    return slot;
  }

  void Issue(Slot& slot) {
    // Has to be set before the call: a request answered at once runs SoakCompletion inside Call,
    // and would otherwise be counted as completed twice.
    slot.owned = true;
    ++figures_.issued;
    ++figures_.typesIssued[slot.dcb.utype];
    FakeHost::Call(slot.dcb);
    // A Dcb that Driver answered at once has been completed through SoakCompletion already.
  }

  void SetText(Slot& slot, const std::string& text) { std::memcpy(slot.buffer, text.c_str(), text.size() + 1); }

  void InitUnit(int channel, int record) {
    Slot* slot = FreeSlot(channel);
    ASSERT_NE(slot, nullptr);
    Prepare(*slot, channel, qv::CTDRV_INIT_UNIT, 0, 0, 0, 0);
    // The buffer receives only a pointer to this text, so the string is kept in the fixture and
    // outlives the call.
    addressTexts_[channel][record] = record == 0 ? "system" : std::to_string(record);
    const char* text = addressTexts_[channel][record].c_str();
    // Copies the pointer itself, not the characters. Offset 14 is not aligned for a pointer, which
    // is why memcpy is used instead of an assignment.
    std::memcpy(slot->buffer + 14, &text, sizeof text);
    Issue(*slot);
    // InitUnit writes the index of the record it bound into the Dcb.
    recordOf_[channel][record] = slot->dcb.unitIndex;
  }

  // Builds one request from a draw of 20 cases; the integer event and integer polled types have
  // two cases each and so come twice as often. When no slot is free the request is dropped and not
  // counted as issued. Payloads are often drawn for reads too, but texts are stored only for
  // writes, except in case 9.
  void IssueRandom(int channel) {
    Slot* free = FreeSlot(channel);
    if (free == nullptr) return;
    Slot& slot = *free;
    const uint8_t address = static_cast<uint8_t>(1 + Pick(kUnitsPerChannel));
    const int16_t unit = recordOf_[channel][address];
    const int16_t system = recordOf_[channel][0];
    const uint32_t word = static_cast<uint32_t>(Pick(240));
    const bool write = Chance(0.3);
    const int8_t rw = write ? qv::CTDRV_WRITE : qv::CTDRV_READ;
    char text[128];
    switch (Pick(20)) {
      case 0:
      case 1:
        Prepare(slot, channel, qv::CTDRV_READ, unit, qv::UT_INTEGEREVENT, word << 8, qv::DT_INT16);
        break;
      case 2:
        Prepare(slot, channel, qv::CTDRV_READ, unit, qv::UT_DIGITALEVENT, word << 8, qv::DT_BITS);
        break;
      case 3:
        Prepare(slot, channel, qv::CTDRV_READ, unit, qv::UT_REALEVENT, word << 8, qv::DT_REAL);
        break;
      case 4:
      case 5:
        Prepare(slot, channel, rw, unit, qv::UT_INTEGERPOLLED, word << 8, qv::DT_INT16);
        slot.buffer[0] = static_cast<uint8_t>(Pick(256));
        break;
      case 6:
        // The low byte is 0 to 11 and ucnt is 1 to 4, so their sum never exceeds 15.
        Prepare(slot, channel, rw, unit, qv::UT_DIGITALPOLLED, word << 8 | static_cast<uint32_t>(Pick(12)),
                qv::DT_BITS);
        slot.dcb.ucnt = static_cast<int16_t>(1 + Pick(4));
        slot.buffer[0] = static_cast<uint8_t>(Pick(16));
        break;
      case 7: {
        Prepare(slot, channel, rw, unit, qv::UT_REALPOLLED, word << 8, qv::DT_REAL);
        // Eighths are exact in a float, so the values run from 0 to 1249.875 without rounding.
        const float value = static_cast<float>(Pick(10000)) / 8.0f;
        std::memcpy(slot.buffer, &value, sizeof value);
        break;
      }
      case 8: {
        const uint32_t count = static_cast<uint32_t>(1 + Pick(42));
        // Packs three numbers into one address: with a count of 7 it is 0x010207. The text holds
        // three digits per value, so 5 and 200 become "005200".
        Prepare(slot, channel, rw, unit, qv::UT_IPAR, 1u << 16 | 2u << 8 | count, qv::DT_TEXT);
        std::string digits;
        for (uint32_t i = 0; i < count; ++i) {
          std::snprintf(text, sizeof text, "%03d", Pick(256));
          digits += text;
        }
        if (write) SetText(slot, digits);
        break;
      }
      case 9: {
        const bool real = Chance(0.5);
        Prepare(slot, channel, qv::CTDRV_WRITE, unit, real ? qv::UT_RSA : qv::UT_ISA, 0, qv::DT_TEXT);
        std::snprintf(text, sizeof text, "%d.1.%d.%d", 1 + Pick(kUnitsPerChannel), real ? 3 : 2, 1 + Pick(10));
        SetText(slot, text);
        if (Chance(0.3)) slot.dcb.cmd = qv::CTDRV_READ;
        break;
      }
      case 10: {
        const bool real = Chance(0.5);
        Prepare(slot, channel, rw, system, real ? qv::UT_RSD : qv::UT_ISD, 0, real ? qv::DT_REAL : qv::DT_INT16);
        const float value = 2.5f;
        if (real) {
          std::memcpy(slot.buffer, &value, sizeof value);
        } else {
          slot.buffer[0] = static_cast<uint8_t>(Pick(256));
        }
        break;
      }
      case 11: {
        const uint32_t count = static_cast<uint32_t>(1 + Pick(20));
        Prepare(slot, channel, rw, unit, qv::UT_IPARLIST, 1u << 16 | 2u << 8 | count, qv::DT_TEXT);
        std::string list;
        // Values here have no fixed width and each ends in a semicolon, as in "12;200;". Twenty of
        // them take at most 80 characters.
        for (uint32_t i = 0; i < count; ++i) list += std::to_string(Pick(256)) + ";";
        if (write) SetText(slot, list);
        break;
      }
      case 12: {
        const uint32_t count = static_cast<uint32_t>(1 + Pick(5));
        Prepare(slot, channel, rw, unit, qv::UT_RPARLIST, 1u << 16 | 3u << 8 | count, qv::DT_TEXT);
        std::string list;
        for (uint32_t i = 0; i < count; ++i) list += std::to_string(Pick(100)) + ",5;";
        if (write) SetText(slot, list);
        break;
      }
      case 13:
        // Mode writes of 0 only: a non-zero one disables the unit for the rest of the run.
        Prepare(slot, channel, rw, unit, qv::UT_MODE, uint32_t{address} << 8, qv::DT_INT16);
        break;
      case 14:
        Prepare(slot, channel, qv::CTDRV_READ, unit, qv::UT_SYSMSG, uint32_t{address} << 8, qv::DT_INT16);
        break;
      case 15:
        Prepare(slot, channel, qv::CTDRV_READ, unit, qv::UT_SYSMSGD,
                uint32_t{address} << 16 | static_cast<uint32_t>(Pick(32)) << 8, qv::DT_INT16);
        break;
      case 16:
        Prepare(slot, channel, qv::CTDRV_WRITE, system, qv::UT_SETP, 0, qv::DT_INT16);
        // The value is either the drawn address or 0, each in half of the cases.
        slot.buffer[0] = Chance(0.5) ? address : 0;
        break;
      case 17: {
        Prepare(slot, channel, rw, system, qv::UT_PROGRAM, 0, qv::DT_TEXT);
        const int count = Pick(8);
        std::string program;
        // The head is nine digits: address, count and 35. Address 7 with two values gives
        // "007002035", followed by three digits for each value. A count of 0 leaves the head
        // alone.
        std::snprintf(text, sizeof text, "%03u%03d%03d", static_cast<unsigned>(address), count, 35);
        program = text;
        for (int i = 0; i < count; ++i) {
          std::snprintf(text, sizeof text, "%03d", Pick(256));
          program += text;
        }
        if (write) SetText(slot, program);
        break;
      }
      case 18:
        Prepare(slot, channel, qv::CTDRV_READ, system, qv::UT_ONLINE, 0, qv::DT_INT16);
        break;
      default:
        Prepare(slot, channel, qv::CTDRV_STATUS_UNIT, unit, 0, 0, 0);
        break;
    }
    Issue(slot);
  }

  // Every virtual minute: the live heap is sampled, and the test host's own records of writes and
  // breaks (which a real host would not keep) are emptied.
  void SampleAndTidy(uint64_t atMs, uint64_t warmupMs) {
    for (auto& [name, port] : host_.ports) {
      port.writes.clear();
      port.breaks.clear();
    }
    host_.completions.clear();
    host_.traces.clear();
    const int64_t live = g_liveBytes.load();
    const int64_t blocks = g_liveBlocks.load();
    if (atMs <= warmupMs) {
      // Overwritten by each warm-up sample, so the last one stands. In the default run that is the
      // sample at 420 seconds, as the warm-up ends between two minutes.
      packetsAtWarmupEnd_ = SentPackets();
      warmupPeakBytes_ = std::max(warmupPeakBytes_, live);
      warmupPeakBlocks_ = std::max(warmupPeakBlocks_, blocks);
      warmupEndBytes_ = live;
    } else {
      laterPeakBytes_ = std::max(laterPeakBytes_, live);
      laterPeakBlocks_ = std::max(laterPeakBlocks_, blocks);
    }
    endBytes_ = live;
    endBlocks_ = blocks;
  }

  int64_t SentPackets() const {
    int64_t sent = 0;
    for (int16_t number : numbers_) {
      if (const qv::Channel* record = qv::ChannelAt(number)) sent += record->Stats.sentPackets;
    }
    return sent;
  }

  void AddStats(const qv::Channel& record) {
    const DriverStats stats = record.Stats;
    sent_ += stats.sentPackets;
    resent_ += stats.resentPackets;
    received_ += stats.packetsReceived;
    invalid_ += stats.invalidPackets;
    cacheHits_ += stats.cacheHits;
    rejectedPolls_ += stats.rejectedPolls;
  }

  // Declared before lines_, and so destroyed after them, because each line was built on this host.
  FakeHost host_;
  std::mt19937_64 random_;
  Figures figures_;
  std::unique_ptr<Slot[]> slots_;
  std::array<std::unique_ptr<SimLine>, kChannels> lines_;
  std::array<int16_t, kChannels> numbers_{};
  std::array<std::array<std::string, kRecords>, kChannels> addressTexts_;
  // Maps a unit address, with 0 for the system unit, to the index the driver assigned; requests
  // must use that index and not the address.
  std::array<std::array<int16_t, kRecords>, kChannels> recordOf_{};
  size_t stillQueued_ = 0;
  int64_t warmupPeakBytes_ = 0;
  int64_t warmupEndBytes_ = 0;
  int64_t warmupPeakBlocks_ = 0;
  // -1 means that no sample was taken after the warm-up; sampledLater relies on it.
  int64_t laterPeakBytes_ = -1;
  int64_t laterPeakBlocks_ = -1;
  int64_t endBytes_ = 0;
  int64_t endBlocks_ = 0;
  double warmupHours_ = 0;
  int64_t packetsAtWarmupEnd_ = 0;
  int64_t sent_ = 0, resent_ = 0, received_ = 0, invalid_ = 0, cacheHits_ = 0, rejectedPolls_ = 0;
  std::array<uint64_t, qvsim::kFaultCount> faults_{};
  double realSeconds_ = 0;
  double hours_ = 0;
};

// The steps depend on their order: StopAndCount needs the finished run and supplies the packet
// count that the block limit uses. Heap peaks were stored during Run, so printing and checking do
// not change them.
TEST(Soak, EveryRequestEndsOnceAndMemoryStaysFlat) {
  auto soak = std::make_unique<Soak>();
  soak->Run(SoakHours());
  soak->StopAndCount();
  soak->CountFaults();
  soak->Print();

  const Figures& figures = soak->figures();
  EXPECT_EQ(figures.completedTwice, 0u);
  EXPECT_EQ(figures.lost, 0u);
  // Holds only if each issued request ended in exactly one of the two ways; surplus completions
  // are left out of completed.
  EXPECT_EQ(figures.completed + figures.drained, figures.issued);
  EXPECT_GT(figures.completed, figures.issued / 2);  // the line did carry the work
  // Checks that the random mix reached each listed type at least once. It looks at requests
  // issued, not at their results.
  for (int32_t type : {0, 1, 2, 4, 5, 6, 8, 16, 17, 32, 33, 48, 49, 64, 128, 129, 256, 512, 768}) {
    EXPECT_GT(figures.typesIssued.count(type), 0u) << "unit type " << type << " never asked";
  }
  ASSERT_TRUE(soak->sampledLater());
  // The driver allocates nothing; the test host and the simulator keep their containers, whose
  // capacity may still creep up a little as rarer bursts come. A leak is a block that stays.
  // After a whole warm-up hour the number of live blocks stays put: one block lost every hundred
  // exchanges passes the bound within the hour. A short run (CI) still sees the fixtures fill up
  // after its shorter warm-up, so it bounds the blocks gained by a tenth of the exchanges made.
  int64_t allowedBlocks = 128;
  // Warm-up is shorter than an hour exactly when the run is shorter than two. With 20000 packets
  // after it, 128 + 2000 = 2128 extra blocks are allowed.
  if (soak->warmupHours() < 1.0) allowedBlocks += soak->packetsAfterWarmup() / 10;
  EXPECT_LE(soak->laterPeakBlocks(), soak->warmupPeakBlocks() + allowedBlocks);
  // Allows 5 % on top of the warm-up peak: 1000000 bytes may become 1050000.
  EXPECT_LE(soak->laterPeakBytes(), soak->warmupPeakBytes() + soak->warmupPeakBytes() / 20);
}

}  // namespace
