// The host side: any sequence of Dcbs (any command, unit, unit type, address, count, data type,
// buffer length and contents) against two open channels with bound units, interleaved with timer
// ticks, answers of the simulated units, stray bytes on the line, cancellations, stops and traces.
//
// The host keeps to its own side of the contract: a Dcb is handed in once and not touched while the
// driver holds it, command 0 and OpenChannel get real blocks, and the commands whose parameter block
// has a fixed size (9, 13, 14, 16, 30) get a buffer of that size whatever bufLen says.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "channel/lifecycle.h"
#include "fuzz_support.h"
#include "host/codes.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "support/sim_line.h"

using namespace qvfuzz;

namespace {

constexpr int kChannels = 2;
const char* const kPorts[kChannels] = {"COM1", "COM2"};

qv::platform::LocalTime FixedLocalTime() { return {2024, 5, 17, 5, 2, 30, 0}; }

// Command codes a host sends on a channel; 1 (open) is made only through the fake host, 0 only at start.
constexpr int8_t kCommands[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 30, 31, -1};

// Units a channel of the set-up has room for; an input opens it with 1 to this many.
constexpr int16_t kMostUnits = 6;

// The two channels, opened and initialised once with room for kMostUnits units each; every input
// starts from the snapshot taken then.
struct Fixture {
  qvtest::FakeHost host;
  RequestPool pool;
  Snapshot snapshot;
  int16_t numbers[kChannels] = {-1, -1};
  qv::Unit* units[kChannels] = {};
  // The simulated units behind each port, and the state every input starts them from.
  std::unique_ptr<qvtest::SimLine> lines[kChannels];
  std::unique_ptr<qvsim::Simulator> fresh[kChannels];
};

struct OpenLine {
  int16_t number = -1;
  qvtest::SimLine* line = nullptr;
};

struct Run {
  Run(qvtest::FakeHost& h, RequestPool& p, Input& i) : host(h), pool(p), in(i) {}
  qvtest::FakeHost& host;
  RequestPool& pool;
  Input& in;
  OpenLine lines[kChannels];
  std::string texts[8];  // address texts of InitUnit blocks, alive for the whole run
  int nextText = 0;
};

const char* AddressText(Run& run) {
  static const char* const kFixed[] = {"system", "SYSTEM", "5", "6", "7", "254", "255", "0", "-3", " 12x", "", "sys"};
  std::string& text = run.texts[run.nextText++ % 8];
  const uint8_t pick = run.in.Byte();
  if (pick < 200) {
    text = kFixed[pick % (sizeof kFixed / sizeof kFixed[0])];
  } else {
    const std::vector<uint8_t> bytes = run.in.Run(12);
    text.assign(bytes.begin(), bytes.end());
    text = text.c_str();  // up to the first NUL
  }
  return text.c_str();
}

// The simulated units behind the channel's port (as the set-up left them: the end of every input puts
// them back), with fault rates of the input.
void AttachLine(Run& run, Fixture& fixture, int index) {
  qvtest::SimLine& line = *fixture.lines[index];
  run.lines[index].line = &line;
  const uint8_t faults = run.in.Byte();
  line.sim.faults.SetAllRates((faults & 0x0F) / 64.0);
}

// A channel of the set-up as if opened with 1 to kMostUnits units: its table is the last records of
// the room, so that a record past the table's end lies outside the host's block.
void ChooseUnitCount(Run& run, const Fixture& fixture, int index) {
  const auto count = static_cast<int16_t>(1 + run.in.Below(kMostUnits));
  qv::Channel& channel = *qv::ChannelAt(fixture.numbers[index]);
  channel.Units = fixture.units[index] + (kMostUnits - count);
  channel.UnitCount = count;
  run.lines[index].number = fixture.numbers[index];
  TraceWhenVerbose(channel);
}

// The host closed the channel: it opens it again, as a new record, and initialises it.
void OpenAgain(Run& run, int index) {
  OpenLine& slot = run.lines[index];
  const Dcb open = run.host.OpenChannel(kPorts[index], static_cast<int16_t>(1 + run.in.Below(kMostUnits)));
  QV_FUZZ_CHECK(open.driverError == 0);
  slot.number = open.channel;
  TraceWhenVerbose(*qv::ChannelAt(open.channel));
  HostRequest& init = run.pool.Make(qv::CMD_INIT_CHANNEL, slot.number, 0, 0);
  Call(run.pool, init);
}

qv::Channel* ChannelOf(Run& run, int index) { return qv::ChannelAt(run.lines[index].number); }

void Submit(Run& run, int8_t cmd, int16_t channelNumber) {
  Input& in = run.in;
  const uint8_t lengthPick = in.Byte();
  int16_t bufLen = lengthPick < 40 ? static_cast<int16_t>(lengthPick) - 4 : static_cast<int16_t>(lengthPick * 3);
  size_t size = bufLen > 0 ? static_cast<size_t>(bufLen) : 0;
  if (cmd == qv::CTDRV_INIT_UNIT) size = std::max(size, kInitBlockSize);
  size = std::max(size, ContractBufferSize(cmd));
  HostRequest& request = run.pool.Make(cmd, channelNumber, size, bufLen);
  Dcb& dcb = *request.dcb;
  const uint8_t unitPick = in.Byte();
  dcb.unitIndex = unitPick < 240 ? static_cast<int16_t>(unitPick % 8) : static_cast<int16_t>(in.Word());
  dcb.dataType = static_cast<int8_t>(in.Byte() % 10);
  const uint8_t typePick = in.Byte();
  dcb.utype = typePick < 240 ? kUnitTypes[typePick % kUnitTypeCount] : static_cast<int32_t>(in.Long());
  dcb.uaddr = in.Long();
  dcb.ucnt = static_cast<int16_t>(in.Byte() < 240 ? in.Byte() % 17 : in.Word());
  dcb.cmdParam = in.Word();
  if (size > 0) {
    const uint8_t fill = in.Byte();
    if (fill & 1) {
      // Text: digits, dots, semicolons and a few others, the way host texts look.
      static const char kTextChars[] = "0123456789.;,-+ eE";
      const std::vector<uint8_t> picks = in.Run(size);
      for (size_t i = 0; i < picks.size(); ++i) request.buffer[i] = kTextChars[picks[i] % (sizeof kTextChars - 1)];
    } else {
      const std::vector<uint8_t> bytes = in.Run(size);
      CopyInto(request.buffer, bytes, size);
    }
  }
  if (cmd == qv::CTDRV_INIT_UNIT) SetAddressText(request, AddressText(run));
  // Command 15 takes the completion field as the channel's trace sink.
  if (cmd == qv::CMD_SET_TRACE) dcb.completion = QvCompletionFromTraceSink(ReadingTraceSink);
  Call(run.pool, request);
}

void CancelOne(Run& run) {
  std::vector<HostRequest*> pending = run.pool.Pending();
  if (pending.empty()) return;
  HostRequest* request = pending[run.in.Below(static_cast<unsigned>(pending.size()))];
  request->dcb->cmd = qv::CMD_CANCEL_UNIT;
  Call(run.pool, *request);
}

void CheckAll(Run& run) {
  for (int i = 0; i < kChannels; ++i) {
    if (qv::Channel* channel = ChannelOf(run, i)) CheckChannel(*channel, run.pool);
  }
}

void Step(Run& run) {
  Input& in = run.in;
  const uint8_t op = in.Byte();
  const int index = (op >> 7) & 1;
  const int16_t number = run.lines[index].number;
  switch (op % 16) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      Submit(run, op % 6 < 3 ? qv::CTDRV_READ : qv::CTDRV_WRITE, number);
      break;
    case 6:
      Submit(run, kCommands[in.Below(sizeof kCommands)], number);
      break;
    case 7:
      Submit(run, kCommands[in.Below(sizeof kCommands)], static_cast<int16_t>(in.Word()));
      break;
    case 8:
    case 9:
    case 10:
      run.host.Advance(static_cast<uint32_t>(in.Byte()) * 20u);
      break;
    case 11:
      // Up to 25.5 s: a step or two past the longest cache life (26 s), the message hold (5 s) and
      // the poll floor (1.75 s by default).
      run.host.Advance(static_cast<uint32_t>(in.Byte()) * 100u);
      break;
    case 12: {
      const std::vector<uint8_t> bytes = in.Run(48);
      run.host.Deliver(kPorts[index], qvtest::Bytes(bytes.begin(), bytes.end()));
      break;
    }
    case 13:
      CancelOne(run);
      break;
    case 14:
      Submit(run, qv::CTDRV_INIT_UNIT, number);
      break;
    case 15: {
      // The host stops and closes the channel, then opens it again.
      if ((in.Byte() & 7) != 0) {
        Submit(run, qv::CMD_STOP_UNIT, number);
        break;
      }
      HostRequest& stop = run.pool.Make(qv::CMD_STOP_CHANNEL, number, 0, 0);
      Call(run.pool, stop);
      HostRequest& close = run.pool.Make(qv::CMD_CLOSE_CHANNEL, number, 0, 0);
      Call(run.pool, close);
      QV_FUZZ_CHECK(qv::ChannelAt(number) == nullptr);
      OpenAgain(run, index);
      break;
    }
  }
  run.pool.Collect();
  CheckAll(run);
}

Fixture& SetUp() {
  qv::platform::SetLocalTimeSource(FixedLocalTime);
  auto* f = new Fixture;
  f->host.recordKeysRead = false;
  for (int i = 0; i < kChannels; ++i) {
    f->lines[i] = std::make_unique<qvtest::SimLine>(f->host, kPorts[i], 7 + i);
    f->host.Port(kPorts[i]).recordWrites = false;
    qvsim::Simulator& sim = f->lines[i]->sim;
    for (uint8_t address : {5, 6, 7}) {
      qvsim::Unit* unit = sim.AddUnit(address);
      unit->DefineIntegerSet(1, 2, 60);
      unit->DefineRealSet(1, 3, 10);
    }
    f->fresh[i] = std::make_unique<qvsim::Simulator>(sim);
    const Dcb open = f->host.OpenChannel(kPorts[i], kMostUnits);
    QV_FUZZ_CHECK(open.driverError == 0);
    f->numbers[i] = open.channel;
    f->units[i] = qv::ChannelAt(open.channel)->Units;
    HostRequest& init = f->pool.Make(qv::CMD_INIT_CHANNEL, open.channel, 0, 0);
    Call(f->pool, init);
  }
  f->pool.Collect();
  f->pool.MarkPersistent();
  f->snapshot.Take(f->host, f->pool);
  return *f;
}

// The line timing an input picks: a key's value, or absent (the driver's defaults). The idle periods
// are long mostly, so that an input spends its time on what it asks rather than on idle polls.
constexpr int32_t kAbsent = -1;
constexpr int32_t kRequestGaps[] = {kAbsent, 0, 40, 1500};
constexpr int32_t kIdlePollPeriods[] = {kAbsent, 3000, 8000, 30000};
constexpr int32_t kResponseTimeouts[] = {kAbsent, 1, 60, 4000};

// An absent key is stored as INT32_MIN, the default the driver asks with, rather than erased: the
// store's nodes stay put, so that an input allocates nothing that outlives it.
void SetTimingKey(qvtest::FakeHost& host, const char* key, int32_t value) {
  host.ints[key] = value == kAbsent ? INT32_MIN : value;
}

// The settings the flags pick: in the host's store for a channel opened again, and in the records of
// the set-up's channels as their open would have read them.
void Configure(Fixture& fixture, uint8_t flags, uint8_t cacheLive, uint8_t timing) {
  qvtest::FakeHost& host = fixture.host;
  const int32_t gap = kRequestGaps[timing & 3];
  const int32_t idle = kIdlePollPeriods[(timing >> 2) & 3];
  const int32_t timeout = kResponseTimeouts[(timing >> 4) & 3];
  SetTimingKey(host, "RequestGap", gap);
  SetTimingKey(host, "IdlePollPeriod", idle);
  SetTimingKey(host, "ResponseTimeout", timeout);
  host.ints["ShowTraceExtended"] = flags & 1;
  host.ints["ReturnEventVariablesAtOnce"] = (flags >> 1) & 1;
  host.ints["ForceAllPolled"] = (flags >> 2) & 1;
  host.ints["AlignBlockReads"] = (flags >> 3) & 1;
  host.ints["AllowSystemPollDisable"] = (flags >> 4) & 1;
  host.ints["SetRTCAtInit"] = (flags >> 5) & 1;
  host.ints["NormaliseAllChannels"] = (flags >> 6) & 1;
  host.ints["SetPDelayTime"] = (flags >> 7) * 3000;
  host.ints["CacheLiveTime"] = 500 + cacheLive * 100;
  for (int16_t number : fixture.numbers) {
    qv::Channel& channel = *qv::ChannelAt(number);
    channel.ShowTraceExtended = flags & 1;
    channel.ReturnEventVariablesAtOnce = (flags >> 1) & 1;
    channel.ForceAllPolled = (flags >> 2) & 1;
    channel.AlignBlockReads = (flags >> 3) & 1;
    channel.AllowSystemPollDisable = (flags >> 4) & 1;
    channel.SetRTCAtInit = (flags >> 5) & 1;
    channel.NormaliseAllChannels = (flags >> 6) & 1;
    channel.SetPDelayTime = (flags >> 7) * 3000u;
    channel.CacheLiveTime = 500u + cacheLive * 100u;
    qv::ReadLineTiming(channel);  // from the keys just stored, as the open reads them
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's first call, with no input, does not count its coverage: the set-up waits for an
  // input whose coverage counts.
  if (size == 0) return 0;
  static Fixture& fixture = SetUp();
  qvtest::FakeHost& host = fixture.host;
  RequestPool& pool = fixture.pool;
  Input in(data, size);
  Run run(host, pool, in);
  const uint8_t flags = in.Byte();
  const uint8_t cacheLive = in.Byte();
  Configure(fixture, flags, cacheLive, in.Byte());
  for (int i = 0; i < kChannels; ++i) {
    AttachLine(run, fixture, i);
    ChooseUnitCount(run, fixture, i);
  }
  // Units bound through InitUnit, their init sequences queued.
  for (int i = 0; i < 4; ++i) Submit(run, qv::CTDRV_INIT_UNIT, run.lines[i % kChannels].number);

  while (!in.empty()) Step(run);

  // What is still asked gets up to 12 s to complete.
  for (int i = 0; i < 12 && pool.AnyPending(); ++i) {
    host.Advance(1000);
    pool.Collect();
    CheckAll(run);
  }
  for (int i = 0; i < kChannels; ++i) {
    HostRequest& stop = pool.Make(qv::CMD_STOP_CHANNEL, run.lines[i].number, 0, 0);
    Call(pool, stop);
  }
  CheckAll(run);
  QV_FUZZ_CHECK(!pool.AnyPending());
  host.Advance(5000);  // nothing is left to complete
  fixture.snapshot.Restore(host, pool);
  // The simulated units return to their fresh state in the storage they have (no allocation once
  // the storage has grown), and what the input added to them (events, answers) is freed within it,
  // so that libFuzzer sees no leak to look for.
  for (int i = 0; i < kChannels; ++i) fixture.lines[i]->sim = *fixture.fresh[i];
  return 0;
}
