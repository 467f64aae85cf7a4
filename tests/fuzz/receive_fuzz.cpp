// The receive path: whatever comes off the line, in whatever pieces, while one kind of exchange is
// outstanding. A channel is opened and its units bound through Driver on the fake host; the channel is
// then put into the exchange through its record, as the scheduler would have left it, and the fuzzer's
// bytes are delivered to the port between steps of the virtual clock.
//
// Input: a flags byte, an exchange byte, a few bytes of exchange detail, then steps. Each step is one
// byte saying what to do (raw bytes, a framed packet, time passing, a port setting, a host-driven
// receive run) followed by what that needs.
#include <cstring>
#include <string>

#include "engine/exchange_state.h"
#include "fuzz_support.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "link/packet.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"

using namespace qvfuzz;

namespace {

constexpr const char* kPort = "COM1";
constexpr int16_t kUnitRecords = 4;

qv::platform::LocalTime FixedLocalTime() { return {2024, 5, 17, 5, 2, 30, 0}; }

// What the channel waits for, and the request that goes with it.
enum class Exchange : uint8_t {
  ValueRead,
  ValueWrite,
  ReadForWrite,
  EventPoll,
  Status,
  ParamRead,
  ParamWrite,
  SetPoint,
  Program,
  ProgramPort,
  Normalise,
  Clock,
  EventNormalise,
  ClockBroadcast,
  Idle,
  Count
};

// The channel and its bound units, set up once; every input starts from the snapshot taken then.
struct Fixture {
  qvtest::FakeHost host;
  RequestPool pool;
  Snapshot snapshot;
  int16_t number = -1;
  qv::Channel* channel = nullptr;
  HostRequest* inits[kUnitRecords] = {};
  std::string addressTexts[kUnitRecords];
};

struct Run {
  Run(Fixture& f, Input& i) : host(f.host), pool(f.pool), in(i), channel(f.channel), number(f.number), inits(f.inits) {}
  qvtest::FakeHost& host;
  RequestPool& pool;
  Input& in;
  qv::Channel* channel;
  int16_t number;
  HostRequest* const* inits;
};

// The settings the flags byte picks, written into the record as the open would have read them.
void Configure(qv::Channel& channel, uint8_t flags) {
  channel.ShowTraceDataOnly = flags & 0x01;
  channel.ClearRxBufferOnSend = (flags >> 1) & 1;
  channel.AutoEvent = (flags >> 2) & 1;
  channel.ForceAllPolled = (flags >> 3) & 1;
  channel.ShowTraceInHex = (flags >> 5) & 1;
  channel.ShowTraceExtended = (flags >> 6) & 1;
  channel.ClearCacheAtEventFull = (flags >> 7) & 1;
  channel.ClearCacheAtModeChange = (flags >> 7) & 1;
  channel.SetRTCAtNormalise = (flags >> 3) & 1;
}

// Binds the system unit and three units through InitUnit; their init requests stay queued. An input
// may give the fourth another address (one no other record has).
void BindUnits(Fixture& f) {
  static const char* const kAddresses[kUnitRecords] = {"system", "5", "6", "9"};
  for (int i = 0; i < kUnitRecords; ++i) {
    f.addressTexts[i] = kAddresses[i];
    HostRequest& request = f.pool.Make(qv::CTDRV_INIT_UNIT, f.number, kInitBlockSize, kInitBlockSize);
    SetAddressText(request, f.addressTexts[i].c_str());
    Dcb* dcb = request.dcb;
    Call(f.pool, request);
    HostRequest* still = f.pool.Find(dcb);
    f.inits[i] = still != nullptr && !still->returned ? still : nullptr;
  }
}

Fixture& SetUp() {
  qv::platform::SetLocalTimeSource(FixedLocalTime);
  auto* f = new Fixture;
  f->host.recordKeysRead = false;
  f->host.Port(kPort).recordWrites = false;
  const Dcb open = f->host.OpenChannel(kPort, kUnitRecords);
  QV_FUZZ_CHECK(open.driverError == 0);
  f->number = open.channel;
  f->channel = qv::ChannelAt(f->number);
  QV_FUZZ_CHECK(f->channel != nullptr);
  HostRequest& init = f->pool.Make(qv::CMD_INIT_CHANNEL, f->number, 0, 0);
  Call(f->pool, init);
  BindUnits(*f);
  f->pool.Collect();
  f->pool.MarkPersistent();
  f->snapshot.Take(f->host, f->pool);
  return *f;
}

// A read or write request of the host, queued through Driver. Null when the intake refused it.
HostRequest* Submit(Run& run, int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType,
                    const std::vector<uint8_t>& contents, int16_t bufLen) {
  const size_t size = bufLen > 0 ? static_cast<size_t>(bufLen) : 0;
  HostRequest& request = run.pool.Make(cmd, run.number, size, bufLen);
  CopyInto(request.buffer, contents, size);
  request.dcb->unitIndex = unitIndex;
  request.dcb->utype = utype;
  request.dcb->uaddr = uaddr;
  request.dcb->dataType = dataType;
  request.dcb->ucnt = 1;
  Dcb* dcb = request.dcb;
  Call(run.pool, request);
  HostRequest* queued = run.pool.Find(dcb);
  return queued != nullptr && !queued->returned ? queued : nullptr;
}

int16_t BufferLength(Input& in) {
  const uint8_t choice = in.Byte();
  if (choice < 16) return static_cast<int16_t>(choice);  // short buffers, 0 included
  return static_cast<int16_t>(choice * 2);
}

// Puts the channel into the chosen exchange as the scheduler would have left it after sending.
void EnterExchange(Run& run, Exchange exchange) {
  qv::Channel& channel = *run.channel;
  Input& in = run.in;
  qv::Unit& system = channel.Units[0];
  const int16_t unitIndex = static_cast<int16_t>(1 + in.Below(kUnitRecords - 1));
  qv::Unit& unit = channel.Units[unitIndex];
  Dcb* dcb = nullptr;
  uint8_t transaction = qv::ORT_IDLE;
  uint8_t lastCommand = 23;
  qv::Unit* addressed = &unit;

  for (int i = 1; i < kUnitRecords; ++i) {
    channel.Units[i].OnLine = 1;
    channel.Units[i].Mode = 0;
  }
  const uint8_t unitState = in.Byte();
  unit.OnLine = (unitState & 1) ? 0 : 1;
  unit.Mode = (unitState >> 1) & 3;
  unit.ClockHandled = (unitState >> 3) & 1;

  switch (exchange) {
    case Exchange::ValueRead:
    case Exchange::ValueWrite:
    case Exchange::ReadForWrite: {
      static constexpr int32_t kValueTypes[] = {0, 1, 2, 4, 5, 6};
      const int32_t utype = kValueTypes[in.Below(6)];
      const uint32_t uaddr = in.Byte() | (uint32_t{static_cast<uint8_t>(in.Below(250))} << 8);
      const int8_t dataType = static_cast<int8_t>(in.Below(9));
      const int16_t bufLen = BufferLength(in);
      const int8_t cmd = exchange == Exchange::ValueRead ? qv::CTDRV_READ : qv::CTDRV_WRITE;
      HostRequest* request = Submit(run, cmd, unitIndex, utype, uaddr, dataType, in.Run(16), bufLen);
      if (request != nullptr) request->dcb->ucnt = static_cast<int16_t>(in.Below(20));
      dcb = request ? request->dcb : nullptr;
      transaction = qv::ORT_DCB;
      lastCommand = exchange == Exchange::ValueWrite ? 15 : 23;
      break;
    }
    case Exchange::EventPoll:
      transaction = qv::ORT_EVENTPOLL;
      break;
    case Exchange::EventNormalise:
      transaction = qv::ORT_EVENTNORMALISE;
      break;
    case Exchange::ClockBroadcast:
      transaction = qv::ORT_GLOBALRTCSET;
      addressed = &system;
      break;
    case Exchange::Idle:
      transaction = qv::ORT_IDLE;
      addressed = nullptr;
      break;
    case Exchange::Status:
    case Exchange::Normalise:
    case Exchange::Clock:
      dcb = run.inits[unitIndex] ? run.inits[unitIndex]->dcb : nullptr;
      transaction = exchange == Exchange::Status      ? qv::ORT_PDSW
                    : exchange == Exchange::Normalise ? qv::ORT_NORMALISE
                                                      : qv::ORT_CLOCK;
      unit.InitStage = exchange == Exchange::Status ? 1 : exchange == Exchange::Normalise ? 2 : 3;
      break;
    case Exchange::ParamRead:
    case Exchange::ParamWrite: {
      static constexpr int32_t kParamTypes[] = {qv::UT_IPAR, qv::UT_ISD, qv::UT_RSD, qv::UT_IPARLIST, qv::UT_RPARLIST};
      const int32_t utype = kParamTypes[in.Below(5)];
      const bool single = utype == qv::UT_ISD || utype == qv::UT_RSD;
      const uint32_t uaddr = in.Long() & 0xFFFFFF;
      const int8_t dataType = static_cast<int8_t>(in.Below(9));
      const int16_t bufLen = BufferLength(in);
      const int8_t cmd = exchange == Exchange::ParamRead ? qv::CTDRV_READ : qv::CTDRV_WRITE;
      // Single parameters travel on the system unit to the selected unit.
      HostRequest* request = Submit(run, cmd, single ? 0 : unitIndex, utype, uaddr, dataType, in.Run(64), bufLen);
      dcb = request ? request->dcb : nullptr;
      channel.ParamSetId1 = qv::AddressByte(uaddr, 2);
      channel.ParamSetId2 = qv::AddressByte(uaddr, 1);
      channel.ParamOwner = dcb;
      channel.ParamRetries = 2;
      channel.ParamNext = in.Byte();
      if (exchange == Exchange::ParamRead) {
        channel.ParamReadTotal = single ? 1 : qv::AddressByte(uaddr, 0);
        channel.ParamReadActive = 1;
        transaction = qv::ORT_PARREAD;
      } else {
        channel.ParamWriteTotal = single ? 1 : qv::AddressByte(uaddr, 0);
        channel.ParamWriteActive = 1;
        transaction = qv::ORT_PARWRITE;
      }
      if (single) {
        channel.IsaValid = channel.RsaValid = 1;
        channel.IsaUnit = channel.RsaUnit = &unit;
      }
      break;
    }
    case Exchange::SetPoint: {
      const int16_t bufLen = BufferLength(in);
      HostRequest* request = Submit(run, qv::CTDRV_WRITE, 0, qv::UT_SETP, 0, 1, in.Run(8), bufLen);
      dcb = request ? request->dcb : nullptr;
      transaction = qv::ORT_SETP;
      break;
    }
    case Exchange::Program:
    case Exchange::ProgramPort: {
      if (exchange == Exchange::Program) {
        const int16_t bufLen = BufferLength(in);
        HostRequest* request = Submit(run, qv::CTDRV_WRITE, 0, qv::UT_PROGRAM, 0, 7, in.Run(96), bufLen);
        dcb = request ? request->dcb : nullptr;
        transaction = qv::ORT_PROGRAM;
      } else {
        transaction = qv::ORT_PROGRAMPORT;
      }
      // Answers already stored, each led by its own length (6 to 41 bytes).
      int used = 0;
      const int entries = in.Below(20);
      for (int i = 0; i < entries; ++i) {
        const int length = 6 + static_cast<int>(in.Below(36));
        if (used + length >= static_cast<int>(sizeof channel.ProgramBuffer)) break;
        channel.ProgramBuffer[used] = static_cast<uint8_t>(length);
        std::memset(channel.ProgramBuffer + used + 1, 0x11, static_cast<size_t>(length - 1));
        used += length;
      }
      channel.ProgramBufferUsed = static_cast<int16_t>(used);
      break;
    }
    case Exchange::Count:
      break;
  }

  // The scheduler sent the request: the exchange is outstanding and only the time-out is armed.
  channel.CurrentTransaction = transaction;
  channel.OutstandingDcb = dcb;
  channel.OutstandingUnit = addressed;
  channel.LastCommand = lastCommand;
  channel.SendTime = qv::host::TimeNow();
  channel.ResendsLeft = transaction == qv::ORT_EVENTPOLL ? 0 : 2;
  qv::host::TimerStop(channel.RequestTimerHandle);
  if (transaction != qv::ORT_IDLE) qv::host::TimerStart(channel.TimeOutTimerHandle, 2000);
}

// The type byte that codes exactly length data bytes, padding the data up to the next coded length.
void FrameAnswer(uint8_t address, uint8_t control, std::vector<uint8_t> data, qvtest::Bytes& out) {
  static constexpr int kCoded[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 26, 30, 32, 34};
  const bool extra = (control & 0x0C) == 0x0C;
  int coded = static_cast<int>(data.size()) - (extra ? 1 : 0);
  if (coded < 0) {
    data.push_back(0);
    coded = 0;
  }
  int target = 34;
  for (int length : kCoded) {
    if (length >= coded) {
      target = length;
      break;
    }
  }
  if (coded > 34) data.resize(34 + (extra ? 1 : 0));
  while (static_cast<int>(data.size()) < target + (extra ? 1 : 0)) data.push_back(0);
  uint8_t type = 7;
  for (uint8_t candidate = 0;; ++candidate) {
    if (qv::DataLengthForType(candidate) == target && (target != 0 || candidate == 7)) {
      type = candidate;
      break;
    }
    if (candidate == 255) break;
  }
  AppendFrame(address, control, type, data, out);
}

void Step(Run& run) {
  qvtest::FakeHost& host = run.host;
  Input& in = run.in;
  qv::Channel& channel = *run.channel;
  const uint8_t op = in.Byte();
  switch (op % 8) {
    case 0:
    case 1:
    case 2: {
      const std::vector<uint8_t> bytes = in.Run(80);
      host.Deliver(kPort, qvtest::Bytes(bytes.begin(), bytes.end()));
      break;
    }
    case 3:
    case 4: {
      // A well-framed answer, mostly from the unit asked.
      const uint8_t pick = in.Byte();
      uint8_t address = pick;
      if (pick < 192 && channel.OutstandingUnit != nullptr) address = channel.OutstandingUnit->UnitAddress;
      const uint8_t control = in.Byte();
      qvtest::Bytes packet;
      if (op & 0x80) packet.push_back(0x00);
      FrameAnswer(address, control, in.Run(40), packet);
      host.Deliver(kPort, packet);
      break;
    }
    case 5:
      host.Advance(static_cast<uint32_t>(in.Byte()) * 16u);
      break;
    case 6: {
      qvtest::FakePort& port = host.Port(kPort);
      const uint8_t setting = in.Byte();
      port.readChunk = setting & 0x0F;
      port.readStatus = (setting & 0xF0) == 0xF0 ? static_cast<int16_t>(setting & 0x07) : 0;
      break;
    }
    case 7: {
      HostRequest& request = run.pool.Make(qv::CMD_RUN_RECEIVE, run.number, 0, 0);
      Call(run.pool, request);
      break;
    }
  }
  run.pool.Collect();
  CheckChannel(channel, run.pool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's first call, with no input, does not count its coverage: the set-up waits for an
  // input whose coverage counts.
  if (size == 0) return 0;
  static Fixture& fixture = SetUp();
  Input in(data, size);
  Run run(fixture, in);
  qvtest::FakeHost& host = fixture.host;
  RequestPool& pool = fixture.pool;
  qv::Channel& channel = *run.channel;
  const uint8_t flags = in.Byte();
  Configure(channel, flags);
  if (flags & 0x10) {
    channel.TraceCallback = ReadingTraceSink;
    channel.TraceMode = static_cast<uint8_t>(in.Below(3));
  }
  TraceWhenVerbose(channel);
  // The fourth record's unit address, bound at the set-up as 9.
  const uint8_t third = in.Byte();
  if (third != 0 && third != 5 && third != 6 && third != 255) channel.Units[3].UnitAddress = third;

  const auto exchange = static_cast<Exchange>(in.Below(static_cast<unsigned>(Exchange::Count)));
  EnterExchange(run, exchange);
  pool.Collect();
  CheckChannel(channel, pool);

  while (!in.empty()) Step(run);

  // Let the time-outs, resends and later ticks run out with no unit answering.
  for (int i = 0; i < 12; ++i) {
    host.Advance(1000);
    pool.Collect();
    CheckChannel(channel, pool);
  }

  HostRequest& stop = pool.Make(qv::CMD_STOP_CHANNEL, run.number, 0, 0);
  Call(pool, stop);
  CheckChannel(channel, pool);
  QV_FUZZ_CHECK(!pool.AnyPending());
  fixture.snapshot.Restore(host, pool);
  return 0;
}
