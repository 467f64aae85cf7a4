#include "engine/response.h"

#include <cstring>

#include "diag/log.h"
#include "engine/cache.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/exchange_state.h"
#include "engine/host_buffer.h"
#include "engine/line_timing.h"
#include "engine/param_transfer.h"
#include "engine/program_buffer.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "link/framing.h"
#include "link/packet.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/locks.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

// Control bits of an answer.
constexpr uint8_t ANSWER_QUEUE_OVERFLOW = 0x80;
constexpr uint8_t ANSWER_ENTRY_TAIL = 0x40;  // every event entry carries two more bytes
constexpr uint8_t ANSWER_NOT_AWAITED = 0x20;
constexpr uint8_t ANSWER_LATER = 0x10;
constexpr uint8_t ANSWER_REFUSED = 0x30;  // both bits
constexpr uint8_t ANSWER_DATA = 0x0C;     // both bits
constexpr uint8_t ANSWER_STATUS = 0x04;
constexpr uint8_t ANSWER_WRITE_REFUSED = 0x3F;  // any bit

constexpr uint8_t SYSMSG_FIRST_WORD = 254;
constexpr int kSysMsgEntryBytes = 6;       // 00, 254, 1, code, two bytes
constexpr int kValueEntryHeaderBytes = 3;  // 00, first word, count

bool HasAll(uint8_t control, uint8_t bits) { return (control & bits) == bits; }

// The exchange outstanding and the answer to it, as ReceiveResponse found them.
struct Exchange {
  Channel& channel;
  Dcb* dcb;
  Unit& unit;
  const uint8_t* packet;  // the answer from its address through its trailing zero
  uint8_t address;
  uint8_t control;
  const uint8_t* data;  // data byte 0
  int length;           // data bytes received
  bool fromUnit;        // the answer carries the address of the unit asked
};

int EndExchange(Channel& channel) {
  channel.OutstandingDcb = nullptr;
  channel.CurrentTransaction = ORT_IDLE;
  return 1;
}

// A unit in a mode other than 0 is off line, and a request answered by an off-line unit fails.
int32_t ApplyModeRule(Unit& unit, int32_t code) {
  if (unit.Mode != 0) unit.OnLine = 0;
  return unit.OnLine == 0 ? DRIVER_UNIT_OFFLINE : code;
}

int32_t RefusalCode(uint8_t control) { return HasAll(control, ANSWER_REFUSED) ? DRIVER_BAD_DATA : NO_ERROR; }

// ---- value reads and writes -------------------------------------------------------------------

enum class ReadBlock { None, Stored, Bad };

struct StoredBlock {
  ReadBlock kind = ReadBlock::None;
  int first = 0;
  int count = 0;
};

// Stores the words of a read answer. A block that passes word 249, or whose count needs more
// bytes than the answer carries, is bad data and stores nothing.
StoredBlock StoreReadAnswer(Exchange& x) {
  StoredBlock block;
  if (!HasAll(x.control, ANSWER_DATA) || x.length <= 0) return block;
  block.kind = ReadBlock::Bad;
  if (x.length < kValueEntryHeaderBytes) return block;
  const int first = x.data[1];
  const int count = x.data[2];
  if (first + count > kUnitWords || kValueEntryHeaderBytes + 2 * count > x.length) return block;
  if (count > 0) StoreUnitWords(x.channel, x.unit, first, count, x.data + kValueEntryHeaderBytes, false);
  block.kind = ReadBlock::Stored;
  block.first = first;
  block.count = count;
  return block;
}

// True when the block holds every word the request's value is made of (two for a real).
bool BlockCovers(const StoredBlock& block, const Dcb* dcb) {
  if (block.kind != ReadBlock::Stored) return false;
  const int word = AddressByte(dcb->uaddr, 1);
  const int words = dcb->dataType == DT_REAL ? 2 : 1;
  return word >= block.first && word + words <= block.first + block.count;
}

// The unit took the write: its cached words take the written value, flags and times unchanged.
void MirrorWrittenValue(Exchange& x) {
  uint8_t bytes[4] = {};
  const uint8_t count = ValueToUnit(x.channel, x.dcb, bytes);
  const int word = AddressByte(x.dcb->uaddr, 1);
  if (count == 0 || count > sizeof bytes || word + count / 2 > kUnitWords) return;
  std::memcpy(x.unit.Words[word], bytes, count);
}

int OnValueAnswer(Exchange& x) {
  if (x.dcb == nullptr || !x.fromUnit) return 0;
  Channel& channel = x.channel;
  const uint8_t lastCommand = channel.LastCommand;
  // The read made for a bit write leaves its write queued; the next tick sends the write.
  const bool readForWrite = lastCommand == CODE_READ && x.dcb->cmd == CTDRV_WRITE;
  bool complete = !readForWrite;
  int32_t code = RefusalCode(x.control);
  if (code == NO_ERROR && lastCommand == CODE_WRITE) {
    if ((x.control & ANSWER_WRITE_REFUSED) != 0) {
      code = DRIVER_CANNOT_WRITE;
    } else {
      MirrorWrittenValue(x);
    }
  } else if (code == NO_ERROR && lastCommand == CODE_READ) {
    const StoredBlock block = StoreReadAnswer(x);
    if (!readForWrite) {
      // A read completes with a value only when the answer brought the words it is made of.
      code = BlockCovers(block, x.dcb) ? ValueToHost(channel, x.dcb) : static_cast<int32_t>(DRIVER_BAD_DATA);
    }
  }
  code = ApplyModeRule(x.unit, code);
  if (complete) CompleteDcb(channel, x.dcb, code, "ReceiverResponse/ORT_DCB");
  return EndExchange(channel);
}

// ---- event polls ------------------------------------------------------------------------------

// entry: the count byte (1), the message code and the two bytes that follow it.
void TakeSystemMessage(Exchange& x, const uint8_t* entry) {
  Channel& channel = x.channel;
  Unit& unit = x.unit;
  if (unit.SysMsgCount >= 0 && unit.SysMsgCount < kSysMsgQueueEntries) {
    std::memcpy(unit.SysMsgQueue[unit.SysMsgCount], entry, 4);
    unit.SysMsgCount = static_cast<int16_t>(unit.SysMsgCount + 1);
  }
  const uint8_t code = entry[1];
  const uint8_t modeByte = entry[3];
  switch (code) {
    case 0:
      unit.Mode = modeByte & 3;
      if (channel.ClearCacheAtInit != 0 && unit.Mode == 0) ClearUnitCache(channel, unit);
      break;
    case 7:
      if (channel.ClearCacheAtEventFull != 0) ClearUnitCache(channel, unit);
      break;
    case 17:
      unit.Mode = modeByte & 3;
      if (channel.ClearCacheAtModeChange != 0 && unit.Mode == 0) ClearUnitCache(channel, unit);
      if (unit.Mode == 0) unit.OnLine = 1;
      break;
    default:
      break;
  }
  RaiseSysMsg(channel, unit, code);
}

// Walks the entries of an event answer. An entry that passes word 249 or needs more bytes than
// the answer holds ends the walk; stray bytes are counted and skipped one at a time.
void WalkEventEntries(Exchange& x) {
  Channel& channel = x.channel;
  const int tailBytes = (x.control & ANSWER_ENTRY_TAIL) != 0 ? 2 : 0;
  int at = 0;
  while (at < x.length - 3) {
    if (x.data[at] != 0) {
      channel.Stats.badEventData = channel.Stats.badEventData + 1;
      ++at;
      continue;
    }
    const int first = x.data[at + 1];
    const int count = x.data[at + 2];
    if (first == SYSMSG_FIRST_WORD && count == 1) {
      const int size = kSysMsgEntryBytes + tailBytes;
      if (at + size > x.length) break;
      TakeSystemMessage(x, x.data + at + 2);
      at += size;
      continue;
    }
    if (first + count > kUnitWords) break;
    const int size = kValueEntryHeaderBytes + 2 * count + tailBytes;
    if (at + size > x.length) break;
    if (count > 0) StoreUnitWords(channel, x.unit, first, count, x.data + at + kValueEntryHeaderBytes, true);
    at += size;
  }
}

int OnEventPollAnswer(Exchange& x) {
  if (!x.fromUnit) return 0;
  Channel& channel = x.channel;
  Unit& unit = x.unit;
  unit.MissedPolls = 0;
  if (HasAll(x.control, ANSWER_DATA)) {
    if ((x.control & ANSWER_QUEUE_OVERFLOW) != 0) {
      unit.EventNormalisePending = 1;
      if (channel.ClearCacheAtEventFull != 0) ClearUnitCache(channel, unit);
      RaiseSysMsg(channel, unit, 7);
    }
    WalkEventEntries(x);
  }
  if (unit.Mode != 0) unit.OnLine = 0;
  channel.LastPollTime = host::TimeNow();
  return EndExchange(channel);
}

int OnEventNormaliseAnswer(Exchange& x) {
  if (!x.fromUnit) return 0;
  x.channel.LastPollTime = host::TimeNow();
  return EndExchange(x.channel);
}

// ---- init and status sequence -----------------------------------------------------------------

// Only the unit asked can answer for itself: a packet from another address (six zero bytes on a
// line frame as one from address 0) is not taken, and the exchange waits for its time-out.
int OnStatusWordAnswer(Exchange& x) {
  if (!x.fromUnit) return 0;
  Unit& unit = x.unit;
  // The mode is data byte 1; an answer too short to hold it carries no status.
  if ((x.control & ANSWER_STATUS) != 0 && x.length >= 2) {
    unit.Mode = x.data[1] & 3;
    unit.MissedPolls = 0;
  }
  unit.OnLine = unit.Mode == 0 ? 1 : 0;
  if (unit.OnLine == 0) {
    unit.InitStage = 0;
    CompleteDcb(x.channel, x.dcb, DRIVER_UNIT_OFFLINE, "ReceiverResponse/ORT_PDSW");
  }
  return EndExchange(x.channel);
}

int OnNormaliseAnswer(Exchange& x) {
  if (x.dcb == nullptr || !x.fromUnit) return 0;
  Channel& channel = x.channel;
  Unit& unit = x.unit;
  const int32_t code = ApplyModeRule(unit, RefusalCode(x.control));
  // While SetRTCAtInit is set the clock broadcast is still to come, so the unit's first
  // normalise completes without a clock step of its own.
  const bool clockStep =
      code == NO_ERROR && channel.SetRTCAtNormalise != 0 && !(channel.SetRTCAtInit != 0 && unit.ClockHandled == 0);
  if (!clockStep) {
    unit.ClockHandled = 1;
    unit.InitStage = 0;
    CompleteDcb(channel, x.dcb, code, "ReceiverResponse/ORT_NORMALISE");
  }
  return EndExchange(channel);
}

int OnClockAnswer(Exchange& x) {
  if (x.dcb == nullptr || !x.fromUnit) return 0;
  const int32_t code = ApplyModeRule(x.unit, RefusalCode(x.control));
  x.unit.InitStage = 0;
  CompleteDcb(x.channel, x.dcb, code, "ReceiverResponse/ORT_CLOCK");
  return EndExchange(x.channel);
}

// ---- parameter transfers ----------------------------------------------------------------------

int OnParamReadAnswer(Exchange& x) {
  Channel& channel = x.channel;
  Dcb* dcb = x.dcb;
  if (dcb == nullptr) return 0;
  int accepted = 0;
  if (x.fromUnit && (x.control & ANSWER_NOT_AWAITED) == 0) {
    if ((x.control & ANSWER_LATER) != 0 || x.length == 0) {
      channel.Stats.answerLater = channel.Stats.answerLater + 1;
      accepted = EndExchange(channel);
    } else {
      const ParamAnswer answer = TakeParamReadAnswer(channel, dcb, x.data, x.length);
      if (answer != ParamAnswer::Refused) {
        EndExchange(channel);
        if (answer == ParamAnswer::Whole) {
          CompleteDcb(channel, dcb, ValueToHost(channel, dcb), "ReceiverResponse/PARREAD");
          EndParameterTransfer(channel);
        }
        return 1;
      }
    }
  }
  // A rejected or deferred answer uses up one of the allowed retries.
  if (!UseParamRetry(channel)) {
    CompleteDcb(channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, "ReceiverResponse/PARREAD");
    EndParameterTransfer(channel);
    channel.OutstandingDcb = nullptr;
  }
  return accepted;
}

int OnParamWriteAnswer(Exchange& x) {
  if (!x.fromUnit || (x.control & (ANSWER_NOT_AWAITED | ANSWER_LATER)) != 0) return 0;
  Channel& channel = x.channel;
  EndExchange(channel);
  if (ParamWriteDone(channel, x.dcb)) {
    CompleteDcb(channel, x.dcb, NO_ERROR, "ReceiverResponse/PARWRITE");
    EndParameterWrite(channel);
  }
  channel.ParamWriteTime = host::TimeNow();
  return 1;
}

// ---- set point and program packets ------------------------------------------------------------

int OnSetPointAnswer(Exchange& x) {
  if (x.dcb == nullptr) return 0;
  // The set point may be answered by the unit it names in the host buffer.
  uint8_t named = 0;
  const bool fromNamedUnit = ReadHostBytes(x.dcb, &named, 1) && named == x.address;
  if (!x.fromUnit && !fromNamedUnit) return 0;
  const int32_t code = (x.control & ANSWER_WRITE_REFUSED) != 0 ? DRIVER_CANNOT_WRITE : NO_ERROR;
  CompleteDcb(x.channel, x.dcb, code, "ORT_SETP");
  return EndExchange(x.channel);
}

// The answer to a program packet is stored whole for the host's reads and the program port.
int OnProgramAnswer(Exchange& x, bool forHostRequest) {
  if (!x.fromUnit) return 0;
  Channel& channel = x.channel;
  const bool stored = StoreProgramAnswer(channel, x.packet, x.length + kReceivedEnvelope - 1);
  if (forHostRequest) {
    CompleteDcb(channel, x.dcb, stored ? NO_ERROR : GENERIC_LOWBUFFERS, "ReceiverResponse/ORT_PROGRAM");
  }
  return EndExchange(channel);
}

int HandleAnswer(Exchange& x) {
  switch (x.channel.CurrentTransaction) {
    case ORT_DCB:
      return OnValueAnswer(x);
    case ORT_EVENTPOLL:
      return OnEventPollAnswer(x);
    case ORT_PDSW:
      return OnStatusWordAnswer(x);
    case ORT_PARREAD:
      return OnParamReadAnswer(x);
    case ORT_PARWRITE:
      return OnParamWriteAnswer(x);
    case ORT_SETP:
      return OnSetPointAnswer(x);
    case ORT_PROGRAM:
      return OnProgramAnswer(x, true);
    case ORT_PROGRAMPORT:
      return OnProgramAnswer(x, false);
    case ORT_NORMALISE:
      return OnNormaliseAnswer(x);
    case ORT_CLOCK:
      return OnClockAnswer(x);
    case ORT_EVENTNORMALISE:
      return OnEventNormaliseAnswer(x);
    default:  // idle, the clock broadcast, and values never set
      return 0;
  }
}

// The packet, address through trailing zero (its leading zero is not part of it), lies inside RxBuffer.
bool PacketInReceiveBuffer(const Channel& channel, const uint8_t* packet, int n) {
  const auto first = reinterpret_cast<uintptr_t>(channel.RxBuffer);
  const uintptr_t end = first + sizeof channel.RxBuffer;
  const auto at = reinterpret_cast<uintptr_t>(packet);
  return n >= 0 && at >= first && at < end && static_cast<uintptr_t>(n) + kReceivedEnvelope - 1 <= end - at;
}

}  // namespace

int ReceiveResponse(Channel& channel, const uint8_t* packet, int16_t n) {
  LogTrace(&channel, "Enter ReceiveResponse");
  int accepted = 0;
  {
    platform::Guard<platform::RecursiveLock> guard(ProgramLock());
    channel.Stats.physReadTime = static_cast<int32_t>(host::TimeSince(channel.SendTime));
    channel.Stats.packetsReceived = channel.Stats.packetsReceived + 1;
    Unit* unit = channel.OutstandingUnit;
    if (unit != nullptr && PacketInReceiveBuffer(channel, packet, n)) {
      Exchange exchange{channel, channel.OutstandingDcb,        *unit, packet, packet[0], packet[1], packet + 3,
                        n,       packet[0] == unit->UnitAddress};
      accepted = HandleAnswer(exchange);
    }
  }
  LogTrace(&channel, "Exit ReceiveResponse");
  return accepted;
}

void Cpu(Channel& channel) {
  LogTrace(&channel, "Enter Cpu");
  const int lastResult = ReceivePackets(channel, ReceiveResponse);
  if (lastResult != 0 && channel.OutstandingDcb == nullptr) {
    host::TimerStop(channel.TimeOutTimerHandle);
    StartNextTick(channel);
  }
  LogTrace(&channel, "Exit Cpu");
}

}  // namespace qv
