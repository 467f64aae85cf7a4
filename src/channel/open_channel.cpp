#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channel/lifecycle.h"
#include "diag/log.h"
#include "engine/cache.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/line_timing.h"
#include "engine/response.h"
#include "engine/scheduler.h"
#include "engine/timeout.h"
#include "host/host_ops.h"
#include "host/keys.h"
#include "link/packet.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/locks.h"
#include "records/unit.h"
#include "text/decimal.h"

namespace qv {
namespace {

// Default break and pause: 40000 / line speed + 1 ms; 33 ms when the port has no line speed. A
// configured time is held to 0..QV_LINE_TIME_MAX_MS rather than cut to 16 bits.
int16_t ReadLineTime(const IntKey& key, uint32_t lineSpeed) {
  if (lineSpeed == 0) return static_cast<int16_t>(key.defaultValue);
  const int32_t configured = ReadInt(key, static_cast<int32_t>(40000u / lineSpeed + 1));
  if (configured < key.low) return static_cast<int16_t>(key.low);
  return static_cast<int16_t>(configured > key.high ? key.high : configured);
}

// An optional line timing key; a value out of its range is logged and counts as not given.
bool ReadTimingKey(Channel& channel, const IntKey& key, uint32_t& value) {
  constexpr int32_t kAbsent = INT32_MIN;
  const int32_t configured = ReadInt(key, kAbsent);
  if (configured == kAbsent) return false;
  if (configured < key.low || configured > key.high) {
    LogTraceFormat(&channel, "%s = %ld is not from %ld to %ld ms; the default is kept", key.name,
                   static_cast<long>(configured), static_cast<long>(key.low), static_cast<long>(key.high));
    return false;
  }
  value = static_cast<uint32_t>(configured);
  return true;
}

void CreateTimers(Channel& channel) {
  const int32_t number = channel.ChannelNumber;
  channel.CacheCleanTimerHandle = host::TimerCreate(number, CacheCleanTimer);
  channel.RequestTimerHandle = host::TimerCreate(number, RequestTimer);
  channel.TimeOutTimerHandle = host::TimerCreate(number, TimeOut);
  channel.SysMsgTimerHandle = host::TimerCreate(number, SysMsgCleanTimer);
}

bool TimersMissing(const Channel& channel) {
  return channel.TimeOutTimerHandle == -1 || channel.CacheCleanTimerHandle == -1 || channel.RequestTimerHandle == -1;
}

// The host is told nothing of the timers a failed open created; give them back.
void DeleteTimers(Channel& channel) {
  for (int16_t handle : {channel.CacheCleanTimerHandle, channel.RequestTimerHandle, channel.TimeOutTimerHandle,
                         channel.SysMsgTimerHandle}) {
    if (handle != -1) host::TimerDelete(handle);
  }
}

void ShowOpenError(int32_t code, const char* portName) {
  char text[80];
  // A long port name is cut to fit the 80-byte text.
  std::snprintf(text, sizeof text, "Error 0x%lx on opening '%s'", static_cast<unsigned long>(code), portName);
  platform::ShowMessageBox(text, "Error");
}

void CopyName(Channel& channel, const char* portName) {
  size_t length = strnlen(portName, sizeof channel.Name - 1);
  std::memcpy(channel.Name, portName, length);
  channel.Name[length] = '\0';
}

// The service threads read the table under ProgramLock.
// PortOpen is handed the host's own field: what it writes there is the host's to keep.
int16_t* HostPortParam(ChannelOpenParams& params) {
  return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(&params) + offsetof(ChannelOpenParams, portParam));
}

void PublishSlot(int number, Channel* channel) {
  platform::Guard<platform::RecursiveLock> guard(ProgramLock());
  SetChannelSlot(number, channel);
}

}  // namespace

// The gap may be 0 (the break and pause still go before every request); an idle period or a
// time-out of 0 would poll without pause or give every exchange up at once.
void ReadLineTiming(Channel& channel) {
  channel.RequestGapGiven = ReadTimingKey(channel, Key("RequestGap"), channel.RequestGapSetting) ? 1 : 0;
  if (!ReadTimingKey(channel, Key("IdlePollPeriod"), channel.IdlePollPeriodSetting)) channel.IdlePollPeriodSetting = 0;
  if (!ReadTimingKey(channel, Key("ResponseTimeout"), channel.ResponseTimeoutSetting))
    channel.ResponseTimeoutSetting = 0;
  // An overdue poll is only worth forcing past queued requests once a whole idle wait and a second
  // more have passed: the floor follows the idle wait in use.
  const QvLineTiming timing = LineTimingOf(channel);
  channel.MaxPollDelay = QvMaxPollDelayOf(&timing, channel.MaxPollDelay);
}

void ParseGlobalRtcSet(const char* text, int16_t& minutes, int16_t& intervalMode) {
  // "h:m:s" or "h:m", each number read as "%u" reads it.
  const char* const end = text + std::strlen(text);
  unsigned fields[3] = {};
  int read = 0;
  for (const char* at = text; read < 3; ++read) {
    if (read > 0 && (at == end || *at++ != ':')) break;
    const text::Decimal d = text::ReadDecimal(at, end);
    if (!d.found) break;
    fields[read] = text::AsUnsigned(d);
    at = d.next;
  }
  if (read == 3 || read == 2) {
    minutes = static_cast<int16_t>(fields[0] * 60 + fields[1]);
    intervalMode = read == 2 ? 1 : 0;
  } else {
    minutes = 150;
    intervalMode = 0;
  }
}

void ReadChannelConfiguration(Channel& channel) {
  channel.DebugOnlyThisDevice = static_cast<uint8_t>(ReadInt(Key("DebugOnlyThisDevice")));
  channel.CacheLiveTime = static_cast<uint32_t>(ReadInt(Key("CacheLiveTime")));
  channel.CacheCleanTime = static_cast<uint32_t>(ReadInt(Key("CacheCleanTime")));
  channel.MaxPollDelay = static_cast<uint32_t>(ReadInt(Key("MaxPollDelay")));
  channel.TurnOffPoll = ReadFlag(Key("TurnOffPoll"));
  channel.ForceAllPolled = ReadFlag(Key("ForceAllPolled"));
  channel.ClearCacheAtInit = ReadFlag(Key("ClearCacheAtInit"));
  channel.ClearCacheAtModeChange = ReadFlag(Key("ClearCacheAtModeChange"));
  channel.ClearRxBufferOnSend = ReadFlag(Key("ClearRxBufferOnSend"));
  channel.ClearCacheAtEventFull = ReadFlag(Key("ClearCacheAtEventFull"));
  channel.AutoEvent = ReadFlag(Key("AutoEvent"));
  channel.AlignBlockReads = ReadFlag(Key("AlignBlockReads"));
  channel.RejectedPollsBeforeOffLine = static_cast<int16_t>(ReadInt(Key("RejectedPollsBeforeOffLine")));
  channel.ShowTraceInHex = ReadFlag(Key("ShowTraceInHex"));
  channel.ShowTraceDataOnly = ReadFlag(Key("ShowTraceDataOnly"));
  channel.ShowTraceExtended = ReadFlag(Key("ShowTraceExtended"));
  channel.NormaliseAllChannels = ReadFlag(Key("NormaliseAllChannels"));
  channel.SetRTCAtNormalise = ReadFlag(Key("SetRTCAtNormalise"));
  channel.AllowSystemPollDisable = ReadFlag(Key("AllowSystemPollDisable"));
  channel.StartupOffLineTime = static_cast<int16_t>(ReadInt(Key("StartupOffLineTime")) / 1000);
  channel.SetPDelayTime = static_cast<uint32_t>(ReadInt(Key("SetPDelayTime")));
  channel.ReturnEventVariablesAtOnce = ReadFlag(Key("ReturnEventVariablesAtOnce"));
  int16_t sysMsgDelay = static_cast<int16_t>(ReadInt(Key("SysMsgDelay")) / 1000);
  channel.SysMsgDelay = sysMsgDelay == 0 ? 1 : sysMsgDelay;
  const uint32_t lineSpeed = PortLineSpeed(channel);
  channel.BreakTime = ReadLineTime(Key("BreakTime"), lineSpeed);
  channel.PauseTime = ReadLineTime(Key("PauseTime"), lineSpeed);
  char rtcText[64];
  ReadText(Text("GlobalRTCSet"), rtcText, sizeof rtcText);
  ParseGlobalRtcSet(rtcText, channel.RtcMinutes, channel.RtcIntervalMode);
}

void OpenChannel(Dcb* dcb, void (*firstOpen)()) {
  auto* params = static_cast<ChannelOpenParams*>(dcb->buf);
  const char* portName = params ? params->portName : "";
  const int number = FindFreeChannelSlot();
  Channel* channel = nullptr;
  if (number < 0 || params == nullptr || params->channelMemory == nullptr) {
    dcb->driverError = ERROR_NO_CHANNEL_SLOT;
  } else {
    platform::RefreshTimeZone();
    channel = static_cast<Channel*>(params->channelMemory);
    std::memset(channel, 0, sizeof(Channel));
    channel->Units = static_cast<Unit*>(params->unitMemory);
    channel->UnitCount = params->unitMemory ? (params->unitCount < 0 ? 0 : params->unitCount) : 0;
    // The unit table starts free: no record is bound before InitUnit binds it.
    if (channel->Units != nullptr) std::memset(channel->Units, 0, sizeof(Unit) * channel->UnitCount);
    for (int i = 0; i < 20; ++i) channel->Stats.labels[i] = Info().statLabels[i];
    channel->LastPollTime = host::TimeNow();
    channel->RtcLastWeekday = -1;
    channel->ChannelNumber = static_cast<int16_t>(number);
    channel->TimeOutTimerHandle = channel->CacheCleanTimerHandle = -1;
    channel->RequestTimerHandle = channel->SysMsgTimerHandle = -1;
    StoreChannelEnabled(*channel, 1);
    dcb->channel = static_cast<int16_t>(number);
    dcb->driverError = host::PortOpen(portName, channel->Port, HostPortParam(*params));
    CopyName(*channel, portName);
    if (dcb->driverError == 0) {
      CreateTimers(*channel);
      if (TimersMissing(*channel)) dcb->driverError = ERROR_TIMER_CREATE;
      ReadChannelConfiguration(*channel);
    }
    channel->SetRTCAtInit = ReadFlag(Key("SetRTCAtInit"));
    if (dcb->driverError == 0) PublishSlot(number, channel);
    if (dcb->driverError == 0 && Info().noReceiveHandler == 0) {
      if (host::PortSetReceiveHandler(PortHandle(*channel), PortReceiveHandler, number) != 0) {
        dcb->driverError = ERROR_RECEIVE_HANDLER;
        PublishSlot(number, nullptr);
      }
    }
    if (dcb->driverError == ERROR_TIMER_CREATE || dcb->driverError == ERROR_RECEIVE_HANDLER) {
      DeleteTimers(*channel);
    }
  }
  if (dcb->driverError != 0) ShowOpenError(dcb->driverError, portName);
  if (dcb->driverError == 0) {
    if (Process().openChannels.fetch_add(1) + 1 == 1) {
      host::SetRuntimeInUse(true);
      firstOpen();
    }
    LogTraceFormat(channel, "Channel Name: %s", channel->Name);
    // Read once the log is set up, so that a value it refuses is written to it.
    ReadLineTiming(*channel);
  }
  ExReply(number < 0 ? nullptr : channel, dcb, dcb->driverError, "OpenChannel");
}

void QV_CALL PortReceiveHandler(int32_t number) {
  Channel* channel = ChannelAt(number);
  if (channel != nullptr) Cpu(*channel);
}

}  // namespace qv
