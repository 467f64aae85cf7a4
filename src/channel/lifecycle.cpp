// The channel and unit life cycle: InitChannel, InitUnit, CancelUnit, StopUnit, StopChannel and
// CloseChannel.
#include "channel/lifecycle.h"

#include <cstring>

#include "diag/log.h"
#include "diag/trace.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/exchange_state.h"
#include "engine/intake.h"
#include "engine/line_timing.h"
#include "engine/param_transfer.h"
#include "engine/selection.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "host/reply.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/locks.h"
#include "records/unit.h"
#include "records/zmrp.h"
#include "text/decimal.h"

namespace qv {
namespace {

using ProgramGuard = platform::Guard<platform::RecursiveLock>;

constexpr unsigned kHighestUnitAddress = 254;

const char* AddressText(const Dcb* dcb) {
  if (dcb->buf == nullptr) return nullptr;
  const char* text = nullptr;
  std::memcpy(&text, static_cast<const uint8_t*>(dcb->buf) + offsetof(QvInitUnitBlock, addressText), sizeof text);
  return text;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (Lower(*text) != *word) return false;
  }
  return *text == '\0';
}

// Reads the address as "%u" would (the rest of the text ignored). Returns false when the text does
// not begin with a number; number is 0 for a value beyond 254 and for a negative one, which is a
// huge one for "%u".
bool LeadingNumber(const char* text, unsigned& number) {
  const text::Decimal d = text::ReadDecimal(text, text + std::strlen(text));
  if (!d.found) return false;
  number = text::InRangeOrZero(d, kHighestUnitAddress);
  return true;
}

// The unit address named by the text: 1..254, or 0 for "system" in any case. False: refused.
bool ParseUnitAddress(const char* text, uint8_t& address) {
  if (text == nullptr) return false;
  unsigned number = 0;
  if (LeadingNumber(text, number)) {
    if (number < 1) return false;
    address = static_cast<uint8_t>(number);
    return true;
  }
  if (!EqualsIgnoringCase(text, "system")) return false;
  address = kSystemUnitAddress;
  return true;
}

// Binds a record to the address: the record that already has it (cleared first when free), else
// the first free record (cleared). Returns its index, or -1 when every record is taken.
int BindUnitRecord(Channel& channel, uint8_t address) {
  ProgramGuard guard(ProgramLock());
  if (channel.Units == nullptr) return -1;
  int found = -1;
  for (int index = 0; index < channel.UnitCount && found < 0; ++index) {
    if (channel.Units[index].UnitAddress == address) found = index;
  }
  for (int index = 0; index < channel.UnitCount && found < 0; ++index) {
    if (channel.Units[index].InUse == 0) found = index;
  }
  if (found < 0) return -1;
  Unit& unit = channel.Units[found];
  // A record bound again while in use keeps its contents, the value cache included.
  if (unit.InUse == 0) std::memset(&unit, 0, sizeof unit);
  unit.InUse = 1;
  unit.UnitAddress = address;
  if (address == kSystemUnitAddress) channel.SystemUnitActive = 1;
  return found;
}

void TraceWithoutDcb(Channel& channel, const char* name) {
  if (DcbTracesOn(channel)) TraceDcb(TRACE_DO_REPLY, channel, nullptr, 0, name);
}

// A Dcb handed back by CancelUnit or StopChannel must not stay referenced by a running exchange:
// its late answer would otherwise write into, or read from, a buffer the host owns again.
void ForgetDcb(Channel& channel, const Dcb* dcb) {
  if (channel.OutstandingDcb == dcb) channel.OutstandingDcb = nullptr;
  DisownParameterTransfer(channel, dcb);
}

}  // namespace

void InitChannel(Channel& channel, Dcb* dcb) {
  LogTrace(&channel, "Enter InitChannel");
  const int32_t status = host::PortInit(channel.Port);
  dcb->driverError = status;
  // A channel initialised again while an exchange is outstanding leaves its request timer to the end
  // of that exchange: a tick now would walk, and complete or resend, the request still awaited.
  if (channel.CurrentTransaction == ORT_IDLE) host::TimerStart(channel.RequestTimerHandle, RequestGap(channel));
  host::TimerStart(channel.CacheCleanTimerHandle, channel.CacheCleanTime);
  host::TimerStart(channel.SysMsgTimerHandle, 1000);
  ExReply(&channel, dcb, status, "InitChannel");
  LogTrace(&channel, "Exit InitChannel");
}

void InitUnit(Channel& channel, Dcb* dcb) {
  LogTrace(&channel, "Enter InitUnit");
  int32_t code = DRIVER_BAD_UNIT;
  if (channel.StartupOffLineTime != 0) {
    dcb->driverError = DRIVER_UNIT_OFFLINE;
    ExReply(&channel, dcb, DRIVER_UNIT_OFFLINE, "InitUnit/StartupOffLine");
    return;
  }
  uint8_t address = 0;
  if (ParseUnitAddress(AddressText(dcb), address)) {
    const int index = BindUnitRecord(channel, address);
    if (index >= 0) {
      dcb->unitIndex = static_cast<int16_t>(index);
      AppendDcb(channel, dcb);
      return;
    }
    code = ERROR_NO_UNIT_RECORD;
  }
  dcb->driverError = code;
  ExReply(&channel, dcb, code, "InitUnit");
  LogTrace(&channel, "Exit InitUnit");
}

void CancelUnit(Channel& channel, Dcb* dcb) {
  LogTrace(&channel, "Enter CancelUnit");
  if (host::QueueRemove(channel.Queue, dcb)) {
    channel.Stats.outstandingDcbs = channel.Stats.outstandingDcbs - 1;
  } else {
    dcb->driverError = ERROR_NOT_QUEUED;
  }
  // The exchange itself runs on to its answer or time-out.
  ForgetDcb(channel, dcb);
  dcb->pending = 0;
  LogTrace(&channel, "Exit CancelUnit");
}

void StopUnit(Channel& channel, Dcb* dcb) {
  LogTrace(&channel, "Enter StopUnit");
  {
    ProgramGuard guard(ProgramLock());
    Unit* unit = UnitAt(channel, dcb->unitIndex);
    if (unit != nullptr && unit->InUse != 0) {
      if (unit->UnitAddress == kSystemUnitAddress) channel.SystemUnitActive = 0;
      DropSelectionsOf(channel, unit);
      std::memset(unit, 0, sizeof *unit);
    } else {
      dcb->driverError = DRIVER_BAD_UNIT;
    }
  }
  TraceWithoutDcb(channel, "StopUnit");
  Reply(dcb);
  LogTrace(&channel, "Exit StopUnit");
}

void StopChannel(Channel& channel, Dcb* dcb) {
  LogTrace(&channel, "Enter StopChannel");
  // Drained Dcbs go back without a Reply: no completion, driverError and timeStamp untouched.
  while (Dcb* drained = host::QueueTakeFirst(channel.Queue)) {
    drained->pending = 0;
    drained->hostError = HOST_ERROR_DRAINED;
    channel.Stats.outstandingDcbs = channel.Stats.outstandingDcbs - 1;
    ForgetDcb(channel, drained);
  }
  TraceWithoutDcb(channel, "StopChannel");
  Reply(dcb);
  LogTrace(&channel, "Exit StopChannel");
}

void CloseChannel(Channel& channel, Dcb* dcb, void (*lastClose)()) {
  LogTrace(&channel, "Enter CloseChannel");
  for (int16_t handle : {channel.CacheCleanTimerHandle, channel.RequestTimerHandle, channel.TimeOutTimerHandle,
                         channel.SysMsgTimerHandle}) {
    if (handle == -1) continue;
    host::TimerStop(handle);
    host::TimerDelete(handle);
  }
  LogTrace(&channel, "Exit CloseChannel (sort of...)");
  // Shutting the threads down waits for them, so ProgramLock is not held here.
  const bool lastChannel = Process().openChannels.fetch_sub(1) - 1 == 0;
  if (lastChannel) {
    host::SetRuntimeInUse(false);
    lastClose();
  }
  host::PortSetReceiveHandler(PortHandle(channel), nullptr, channel.ChannelNumber);
  TraceWithoutDcb(channel, "CloseChannel");
  {
    ProgramGuard guard(ProgramLock());
    SetChannelSlot(channel.ChannelNumber, nullptr);
  }
  Reply(dcb);
  // Nothing is logged again until the next first open reads the flag anew.
  if (lastChannel) SetLogEnabled(false);
}

}  // namespace qv
