#include "engine/timeout.h"

#include "diag/log.h"
#include "diag/trace.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/exchange_state.h"
#include "engine/line_timing.h"
#include "engine/param_transfer.h"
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

constexpr uint32_t kSysMsgTickMs = 1000;

// Sends the last packet again, exactly as it went out the first time.
void Resend(Channel& channel) {
  channel.ResendsLeft = static_cast<int16_t>(channel.ResendsLeft - 1);
  channel.RxCount = 0;
  if (channel.CurrentTransaction == ORT_GLOBALRTCSET) {
    channel.Stats.sentPackets = channel.Stats.sentPackets + 1;
  } else {
    channel.Stats.resentPackets = channel.Stats.resentPackets + 1;
  }
  WriteTxBuffer(channel, Sending::Again);
  host::TimerStart(channel.TimeOutTimerHandle, ResponseTimeout(channel));
}

int32_t GiveUpCode(const Channel& channel) {
  return channel.LastError != NO_ERROR ? channel.LastError : static_cast<int32_t>(DRIVER_TIMEOUT);
}

// An event poll that brought no answer: the unit goes off line after RejectedPollsBeforeOffLine
// of them in a row, and the next poll waits MaxPollDelay like after an answer.
void CountMissedPoll(Channel& channel, Unit* unit) {
  if (unit != nullptr && unit->MissedPolls < channel.RejectedPollsBeforeOffLine) {
    channel.Stats.rejectedPolls = channel.Stats.rejectedPolls + 1;
    unit->MissedPolls = static_cast<int16_t>(unit->MissedPolls + 1);
    if (unit->MissedPolls >= channel.RejectedPollsBeforeOffLine) unit->OnLine = 0;
  }
  channel.LastPollTime = host::TimeNow();
}

// The unit that stayed silent in a request's exchange. Parameter and program exchanges are made on
// the system unit but address another unit (the selected one, or the one the program text names):
// that unit is the one that was silent.
Unit* SilentUnit(Channel& channel, const Dcb* dcb, Unit* addressed) {
  switch (channel.CurrentTransaction) {
    case ORT_PARREAD:
    case ORT_PARWRITE:
    case ORT_PROGRAM:
      return addressed;
    default:
      return UnitAt(channel, dcb->unitIndex);
  }
}

// Completes the request of an exchange that was never answered. The unit that stayed silent goes
// off line; a request to the system unit, which has no device behind it, completes without error.
void GiveUpRequest(Channel& channel) {
  Dcb* dcb = channel.OutstandingDcb;
  if (dcb == nullptr) return;
  int32_t code = GiveUpCode(channel);
  Unit* unit = SilentUnit(channel, dcb, channel.OutstandingUnit);
  if (unit != nullptr) {
    if (unit->UnitAddress == kSystemUnitAddress) {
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
      CountMissedPoll(channel, channel.OutstandingUnit);
      break;
    case ORT_GLOBALRTCSET:
      break;  // a broadcast is never answered
    case ORT_SETP:
      if (channel.OutstandingDcb != nullptr) {
        CompleteDcb(channel, channel.OutstandingDcb, GiveUpCode(channel), "TimeOut/ORT_SETP");
      }
      break;
    case ORT_PARREAD:
    case ORT_PARWRITE:
      EndParameterTransfer(channel);
      GiveUpRequest(channel);
      break;
    default:
      GiveUpRequest(channel);
      break;
  }
  channel.OutstandingDcb = nullptr;
  channel.CurrentTransaction = ORT_IDLE;
  StartNextTick(channel);
}

void AgeAcknowledgedMessages(Unit& unit) {
  for (int code = 0; code < kSysMsgCodes; ++code) {
    if (unit.SysMsgState[code] != 2) continue;
    if (unit.SysMsgHold[code] != 0) unit.SysMsgHold[code] = static_cast<int16_t>(unit.SysMsgHold[code] - 1);
    if (unit.SysMsgHold[code] == 0) unit.SysMsgState[code] = 0;
  }
}

void UpdateChannelStatus(Channel& channel) {
  // The status shows 2 for the second in which the start-up time runs out.
  const int32_t status = ChannelStatus(channel);
  if (channel.StartupOffLineTime > 0) {
    channel.StartupOffLineTime = static_cast<int16_t>(channel.StartupOffLineTime - 1);
  } else {
    channel.StartupOffLineTime = 0;
  }
  channel.Stats.channelStatus = status;
}

}  // namespace

void CountUnsentExchange(Channel& channel, const Dcb* dcb, Unit* addressed) {
  switch (channel.CurrentTransaction) {
    case ORT_EVENTPOLL:
      CountMissedPoll(channel, addressed);
      return;
    case ORT_GLOBALRTCSET:  // never answered
    case ORT_SETP:          // its time-out takes no unit off line either
      return;
    default:
      break;
  }
  if (dcb == nullptr) return;  // program-port packets and event-queue normalises have no request
  Unit* unit = SilentUnit(channel, dcb, addressed);
  if (unit != nullptr && unit->UnitAddress != kSystemUnitAddress) unit->OnLine = 0;
}

void QV_CALL TimeOut(int32_t number) {
  Channel* channel = ChannelAt(number);
  if (channel == nullptr) return;
  LogTrace(channel, "Enter TimeOut");
  {
    platform::Guard<platform::RecursiveLock> guard(ProgramLock());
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
      host::TimerStart(channel->SysMsgTimerHandle, kSysMsgTickMs);
    }
  }
  LogTrace(channel, "Exit SysMsgCleanTimer");
}

}  // namespace qv
