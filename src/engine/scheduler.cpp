// The request scheduler: one tick per run of the channel's request timer. A tick walks the queue,
// lets a program-port packet, a clock broadcast or an event poll take the line when it is their
// turn, encodes what remains chosen, sends at most one packet and arms exactly one timer.
#include "engine/scheduler.h"

#include "diag/log.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/encode.h"
#include "engine/exchange_state.h"
#include "engine/line_timing.h"
#include "engine/param_transfer.h"
#include "engine/timeout.h"
#include "engine/walk_tick.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "link/packet.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/locks.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

constexpr const char* kBadUnitLabel = "RequestTimer/BAD_UNIT";
constexpr const char* kSentLabel = "RequestTimer/SENT";

void WalkInitOrStatus(Tick& tick, Dcb* dcb, Unit& own) {
  if (own.UnitAddress == kSystemUnitAddress) {
    own.OnLine = 1;
    CompleteDcb(tick.channel, dcb, NO_ERROR, kInitLabel);
    return;
  }
  if (tick.chosen != nullptr) return;
  if (own.Mode == MODE_DISABLED) {
    CompleteDcb(tick.channel, dcb, DRIVER_UNIT_OFFLINE, kInitLabel);
    return;
  }
  Choose(tick, dcb, &own);
}

void WalkOne(Tick& tick, Dcb* dcb) {
  // A record freed by StopUnit reads as a zeroed record (address 0, the system unit's); its
  // requests must not be served as the system unit's, nor sent to address 0.
  Unit* own = UnitAt(tick.channel, dcb->unitIndex);
  if (own == nullptr || own->InUse == 0) {
    CompleteDcb(tick.channel, dcb, DRIVER_BAD_UNIT, kBadUnitLabel);
    return;
  }
  switch (dcb->cmd) {
    case CTDRV_INIT_UNIT:
    case CTDRV_STATUS_UNIT:
      WalkInitOrStatus(tick, dcb, *own);
      return;
    case CTDRV_READ:
      WalkRead(tick, dcb, *own);
      return;
    case CTDRV_WRITE:
      WalkWrite(tick, dcb, *own);
      return;
    default:
      // Commands 20 and 21 are queued by the intake but have no service here; answering them
      // keeps them from waiting in the queue until the unit or channel is stopped.
      CompleteDcb(tick.channel, dcb, DRIVER_INVALID_COMMAND, kInvalidCommandLabel);
      return;
  }
}

// Looks at most UnitCount slots from PollCursor on for a unit to poll; off-line units are polled
// too, which is how they come back.
Unit* FindUnitToPoll(Channel& channel) {
  const int16_t count = channel.UnitCount;
  if (channel.Units == nullptr || count <= 0) return nullptr;
  const int16_t start = channel.PollCursor;
  for (int examined = 0; examined < count; ++examined) {
    if (channel.PollCursor >= count || channel.PollCursor < 0) channel.PollCursor = 0;
    Unit& unit = channel.Units[channel.PollCursor];
    ++channel.PollCursor;
    if (unit.InUse != 0 && unit.Mode != MODE_DISABLED && unit.UnitAddress != kSystemUnitAddress) return &unit;
  }
  channel.PollCursor = start;
  return nullptr;
}

bool IsParameterRequest(const Dcb* dcb) {
  return (dcb->cmd == CTDRV_READ || dcb->cmd == CTDRV_WRITE) && IsParameterType(dcb->utype);
}

// The code of a chosen request that did not go out; sendResult is what the link said of a prepared
// packet.
int32_t UnsentCode(Channel& channel, const Dcb* dcb, const PacketUnderConstruction& packet, int32_t sendResult) {
  // A prepared packet that the port did not take, or that could not be framed.
  if (packet.control != 0) return sendResult;
  const Unit* own = UnitAt(channel, dcb->unitIndex);
  // A program packet whose control byte came out 0 has nothing to send and is done.
  if (own != nullptr && own->UnitAddress == kSystemUnitAddress && dcb->utype == UT_PROGRAM &&
      packet.refusal == NO_ERROR) {
    return NO_ERROR;
  }
  if (own != nullptr && own->OnLine == 0) return DRIVER_UNIT_OFFLINE;
  return packet.refusal;
}

// The program port shares the line: its packet goes unless it had the last packet and something
// else is waiting, or an event poll is overdue.
bool ProgramPortTakesTheLine(const Channel& channel, bool othersWaiting, bool pollOverdue) {
  if (channel.ProgramWritePending == 0 || pollOverdue) return false;
  return channel.ProgramPortHadTheLine == 0 || !othersWaiting;
}

// Ends a tick that put nothing on the line, or whose packet the port did not take.
void EndUnsentTick(Channel& channel, Tick& tick, const PacketUnderConstruction& packet, Unit* addressed,
                   int32_t sendResult) {
  // A packet the port did not take is an exchange that failed: it is charged to its unit like an
  // unanswered one, and its request fails with the send error.
  const bool sendFailed = packet.control != 0 && sendResult == DRIVER_BAD_TRANSMIT;
  if (tick.chosen != nullptr) {
    const int32_t code = UnsentCode(channel, tick.chosen, packet, sendResult);
    if (sendFailed) CountUnsentExchange(channel, tick.chosen, addressed);
    if (!packet.completed) CompleteDcb(channel, tick.chosen, code, kSentLabel);
    if (IsParameterRequest(tick.chosen)) EndParameterTransfer(channel);
  } else if (sendFailed) {
    CountUnsentExchange(channel, nullptr, addressed);
  }
  channel.CurrentTransaction = ORT_IDLE;
  channel.Stats.didntSendPacket = channel.Stats.didntSendPacket + 1;
  StartNextTick(channel);
}

void RunTick(Channel& channel) {
  channel.IdleWaiting = 0;
  channel.RequestQueuedSinceTick = 0;
  Tick tick(channel);
  PacketUnderConstruction packet;
  Unit* addressed = nullptr;  // the unit the prepared packet goes to, when the encoder does not say

  WalkQueue(tick);

  const bool pollingAllowed = SystemPollingOn(channel);
  const bool enabled = LoadChannelEnabled(channel) == 1;
  const bool broadcastDue = pollingAllowed && enabled && channel.RtcSetRequest != 0 && tick.chosen == nullptr;
  const bool pollsOn = pollingAllowed && channel.TurnOffPoll == 0 && channel.CurrentTransaction == ORT_IDLE && enabled;
  const bool pollOverdue = host::TimeSince(channel.LastPollTime) > channel.MaxPollDelay;
  const int16_t pollCursor = channel.PollCursor;
  Unit* pollUnit = pollsOn && (pollOverdue || tick.chosen == nullptr) ? FindUnitToPoll(channel) : nullptr;

  const bool othersWaiting = tick.chosen != nullptr || pollUnit != nullptr || broadcastDue;
  // Nothing was asked of the line: what follows this tick, an event poll or nothing, is paced by
  // the idle poll period, so a short request gap does not turn into a flood of polls.
  channel.LastTickIdle = tick.chosen == nullptr && !broadcastDue && channel.ProgramWritePending == 0 ? 1 : 0;
  if (ProgramPortTakesTheLine(channel, othersWaiting, pollUnit != nullptr && pollOverdue)) {
    EncodeProgramPort(channel, packet);
    channel.ProgramWritePending = 0;
  }

  if (packet.control != 0) {
    // The program-port packet has this tick; the rest keeps its place for the next one.
    channel.PollCursor = pollCursor;
    tick.chosen = nullptr;
    tick.target = nullptr;
  } else if (broadcastDue) {
    channel.PollCursor = pollCursor;
    EncodeClockBroadcast(channel, packet);
    channel.RtcSetRequest = 0;
  } else if (pollUnit != nullptr) {
    EncodeEventPoll(channel, *pollUnit, packet);
    addressed = pollUnit;
    tick.chosen = nullptr;  // it stays queued for a later tick
    tick.target = nullptr;
  }

  if (tick.chosen != nullptr) {
    EncodeRequest(channel, tick.chosen, tick.target, packet);
    addressed = tick.target;
  }
  if (packet.unit != nullptr) addressed = packet.unit;

  int32_t sendResult = NO_ERROR;
  if (packet.control != 0) {
    channel.ProgramPortHadTheLine = channel.CurrentTransaction == ORT_PROGRAMPORT ? 1 : 0;
    int16_t length = packet.length;
    if (length < 0) length = 0;
    if (length > kMaxPacketData) length = kMaxPacketData;
    sendResult = SendPacket(channel, packet.address, packet.control, packet.data, length, packet.extendedLength,
                            ResendsFor(channel.CurrentTransaction));
  }

  if (packet.control != 0 && sendResult == NO_ERROR) {
    channel.OutstandingDcb = tick.chosen;
    channel.OutstandingUnit = addressed;
    channel.SendTime = host::TimeNow();
    channel.Stats.sentPackets = channel.Stats.sentPackets + 1;
    host::TimerStart(channel.TimeOutTimerHandle, ResponseTimeout(channel));
    return;
  }
  EndUnsentTick(channel, tick, packet, addressed, sendResult);
}

}  // namespace

bool Choose(Tick& tick, Dcb* dcb, Unit* target) {
  if (tick.chosen != nullptr) return false;
  tick.chosen = dcb;
  tick.target = target;
  return true;
}

void WalkQueue(Tick& tick) {
  Dcb* dcb = host::QueueFirst(tick.channel.Queue);
  while (dcb != nullptr) {
    Dcb* next = host::QueueNext(dcb);  // handling may take dcb out of the queue
    WalkOne(tick, dcb);
    dcb = next;
  }
}

bool CompletedOffLine(Tick& tick, Dcb* dcb, const Unit& own, const char* label) {
  if (own.OnLine != 0) return false;
  CompleteDcb(tick.channel, dcb, DRIVER_UNIT_OFFLINE, label);
  return true;
}

Unit* AddressedUnit(Tick& tick, Dcb* dcb, int byte, const char* label) {
  Unit* unit = FindUnitByAddress(tick.channel, AddressByte(dcb->uaddr, byte));
  if (unit == nullptr) CompleteDcb(tick.channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, label);
  return unit;
}

void QV_CALL RequestTimer(int32_t number) {
  Channel* channel = ChannelAt(number);
  if (channel == nullptr) return;
  LogTrace(channel, "Enter RequestTimer");
  {
    platform::Guard<platform::RecursiveLock> hold(ProgramLock());
    RunTick(*channel);
  }
  LogTrace(channel, "Exit RequestTimer");
}

}  // namespace qv
