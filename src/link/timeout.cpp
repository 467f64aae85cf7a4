/*
 * Decides what happens when an answer is overdue, and runs a channel's periodic clean-up. TimeOut
 * sends the packet still held in TxBuffer again while ResendsLeft is above 0; after that it gives
 * the exchange up, completes a request still waiting on it and returns the channel to ORT_IDLE. A
 * resend restarts the time-out timer, while giving up starts the request timer instead, so one of
 * the two follows. SysMsgCleanTimer ages system messages, refreshes the channel status and
 * restarts itself. Both callbacks do their work under ProgramLock.
 */
#include "link/timeout.h"

#include "channel/channel.h"
#include "channel/locks.h"
#include "diag/log.h"
#include "diag/trace.h"
#include "engine/convert.h"
#include "host/codes.h"
#include "host/driver.h"
#include "host/host_ops.h"
#include "link/unit.h"
#include "platform/platform.h"

namespace qv {
namespace {

constexpr int kTxAddressPosition = 2;  // behind the two leading zeros
// Tick of SysMsgCleanTimer; SysMsgHold and StartupOffLineTime are counted down in these ticks.
constexpr uint32_t kSysMsgTickMs = 1000;

// Sends the last packet again, exactly as it went out the first time.
void Resend(Channel& channel) {
  // TimeOut calls this only with ResendsLeft above 0, so the count stops at 0. With a retryCount
  // of 2 a packet goes out at most three times.
  channel.ResendsLeft = static_cast<int16_t>(channel.ResendsLeft - 1);
  // Bytes left from an earlier, incomplete answer would otherwise be framed together with the new
  // one.
  channel.RxCount = 0;
  if (channel.CurrentTransaction == ORT_GLOBALRTCSET) {
    channel.Stats.sentPackets = channel.Stats.sentPackets + 1;
  } else {
    channel.Stats.resentPackets = channel.Stats.resentPackets + 1;
  }
  int16_t length = channel.TxLength;
  if (length < 0) length = 0;
  if (length > static_cast<int16_t>(sizeof channel.TxBuffer)) length = sizeof channel.TxBuffer;
  const int16_t port = PortHandle(channel);
  host::PortBreak(port, channel.BreakTime, channel.PauseTime);
  const int16_t written = host::PortWrite(port, channel.TxBuffer, length);
  // Compared with the unclamped TxLength, so a packet whose length had to be clamped counts as a
  // bad transmit too.
  channel.LastError = written != channel.TxLength ? DRIVER_BAD_TRANSMIT : NO_ERROR;
  if (length > kTxAddressPosition && TraceShowsAddress(channel, channel.TxBuffer[kTxAddressPosition])) {
    TracePacket(channel, 0, channel.TxBuffer, length);
  }
  // Started even after a failed write: the next time-out then uses up another resend or gives up,
  // and the exchange cannot stay outstanding.
  host::TimerStart(channel.TimeOutTimerHandle, Info().responseTimeout);
}

// An error already noted on the channel, such as a failed write, is reported in preference to the
// plain time-out.
int32_t GiveUpCode(const Channel& channel) {
  return channel.LastError != NO_ERROR ? channel.LastError : static_cast<int32_t>(DRIVER_TIMEOUT);
}

// With RejectedPollsBeforeOffLine at 3, MissedPolls goes 1, 2, 3 and the third miss takes the unit
// off line. Further misses are not counted while MissedPolls stays at the limit.
void GiveUpEventPoll(Channel& channel) {
  Unit* unit = channel.OutstandingUnit;
  if (unit != nullptr && unit->MissedPolls < channel.RejectedPollsBeforeOffLine) {
    channel.Stats.rejectedPolls = channel.Stats.rejectedPolls + 1;
    unit->MissedPolls = static_cast<int16_t>(unit->MissedPolls + 1);
    if (unit->MissedPolls >= channel.RejectedPollsBeforeOffLine) unit->OnLine = 0;
  }
  channel.LastPollTime = host::TimeNow();
}

// Completes the request of an exchange that was never answered. The unit that stayed silent goes
// off line; a request to the system unit, which has no device behind it, completes without error.
// Parameter and program exchanges are made on the system unit but address another unit (the
// selected one, or the one the program text names): that unit is the one that was silent.
void GiveUpRequest(Channel& channel, bool addressedAnotherUnit) {
  Dcb* dcb = channel.OutstandingDcb;
  if (dcb == nullptr) return;
  int32_t code = GiveUpCode(channel);
  // For a parameter or program exchange the request's own unit would be the system unit, whose
  // address 0 would turn the time-out into NO_ERROR below.
  Unit* unit = addressedAnotherUnit ? channel.OutstandingUnit : UnitAt(channel, dcb->unitIndex);
  if (unit != nullptr) {
    if (unit->UnitAddress == 0) {
      code = NO_ERROR;
    } else {
      unit->OnLine = 0;
    }
  }
  CompleteDcb(channel, dcb, code, "TimeOut/ORT_PARREAD/ORT_PARWRITE/default");
}

void GiveUp(Channel& channel) {
  switch (channel.CurrentTransaction) {
    case ORT_EVENTPOLL:
      GiveUpEventPoll(channel);
      break;
    case ORT_GLOBALRTCSET:
      break;  // a broadcast is never answered
    case ORT_SETP:
      // Completed with the error, but no unit is taken off line for this kind of exchange.
      if (channel.OutstandingDcb != nullptr) {
        CompleteDcb(channel, channel.OutstandingDcb, GiveUpCode(channel), "TimeOut/ORT_SETP");
      }
      break;
    case ORT_PARREAD:
    case ORT_PARWRITE:
      // Reset here because GiveUpRequest returns early when no request is outstanding.
      channel.ParamReadActive = 0;
      channel.ParamWriteActive = 0;
      channel.ParamOwner = nullptr;
      GiveUpRequest(channel, true);
      break;
    case ORT_PROGRAM:
      GiveUpRequest(channel, true);
      break;
    default:
      GiveUpRequest(channel, false);
      break;
  }
  // Cleared only now, since the cases above still read it to complete the request.
  channel.OutstandingDcb = nullptr;
  channel.CurrentTransaction = ORT_IDLE;
  host::TimerStart(channel.RequestTimerHandle, Info().requestPeriod);
}

// Only messages in state 2 age. A hold of 2 drops to 1, then to 0, and the second tick resets the
// state; a hold already at 0 resets it on the first tick.
void AgeAcknowledgedMessages(Unit& unit) {
  for (int code = 0; code < kSysMsgCodes; ++code) {
    if (unit.SysMsgState[code] != 2) continue;
    if (unit.SysMsgHold[code] != 0) unit.SysMsgHold[code] = static_cast<int16_t>(unit.SysMsgHold[code] - 1);
    if (unit.SysMsgHold[code] == 0) unit.SysMsgState[code] = 0;
  }
}

// A StartupOffLineTime of 3 gives status 2 for three ticks; from the fourth on the status follows
// the channel's enabled setting.
void UpdateChannelStatus(Channel& channel) {
  if (channel.StartupOffLineTime > 0) {
    channel.StartupOffLineTime = static_cast<int16_t>(channel.StartupOffLineTime - 1);
    channel.Stats.channelStatus = 2;
  } else {
    channel.StartupOffLineTime = 0;
    channel.Stats.channelStatus = LoadChannelEnabled(channel) != 0 ? 1 : 0;
  }
}

}  // namespace

void QV_CALL TimeOut(int32_t number) {
  Channel* channel = ChannelAt(number);
  if (channel == nullptr) return;
  LogTrace(channel, "Enter TimeOut");
  {
    platform::Guard<platform::RecursiveLock> guard(ProgramLock());
    // Looked up again because the channel may have been removed or replaced while this call waited
    // for the lock.
    if (ChannelAt(number) == channel) {
      if (channel->ResendsLeft > 0) {
        Resend(*channel);
      } else {
        GiveUp(*channel);
      }
    }
  }
  LogTrace(channel, "Exit TimeOut");
}

void QV_CALL SysMsgCleanTimer(int32_t number) {
  Channel* channel = ChannelAt(number);
  if (channel == nullptr) return;
  LogTrace(channel, "Enter SysMsgCleanTimer");
  {
    platform::Guard<platform::RecursiveLock> guard(ProgramLock());
    if (ChannelAt(number) == channel) {
      for (int index = 0; index < channel->UnitCount; ++index) {
        Unit* unit = UnitAt(*channel, index);
        if (unit != nullptr && unit->InUse != 0) AgeAcknowledgedMessages(*unit);
      }
      UpdateChannelStatus(*channel);
      // Inside the check, so a channel that is gone is not given another tick.
      host::TimerStart(channel->SysMsgTimerHandle, kSysMsgTickMs);
    }
  }
  LogTrace(channel, "Exit SysMsgCleanTimer");
}

}  // namespace qv
