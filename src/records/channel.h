// The channel record, the channel table and the process-wide state of the driver.
#pragma once
#include <atomic>
#include <cstdint>

#include "host/codes.h"
#include "quorvane/driver_abi.h"
#include "records/unit.h"

namespace qv {

struct Channel {
  uint8_t TraceMode;
  QvTraceSink TraceCallback;
  DriverStats Stats;
  int16_t UnitCount;
  alignas(8) uint8_t Port[QV_PORT_BLOCK_SIZE];
  Unit* Units;
  int16_t TimeOutTimerHandle;
  int16_t CacheCleanTimerHandle;
  int16_t RequestTimerHandle;
  int16_t SysMsgTimerHandle;
  int16_t ChannelNumber;
  alignas(8) uint8_t Queue[QV_QUEUE_OBJECT_SIZE];
  uint8_t CurrentTransaction;
  Dcb* OutstandingDcb;
  Unit* OutstandingUnit;
  uint8_t LastCommand;
  uint32_t CacheLiveTime;
  uint32_t CacheCleanTime;
  uint32_t MaxPollDelay;
  int16_t TurnOffPoll;
  int16_t AutoEvent;
  int16_t RejectedPollsBeforeOffLine;
  uint8_t DebugOnlyThisDevice;
  int16_t ClearCacheAtEventFull;
  int16_t ClearCacheAtInit;
  int16_t ClearCacheAtModeChange;
  int16_t ClearRxBufferOnSend;
  int16_t AlignBlockReads;
  int16_t ForceAllPolled;
  int16_t PollCursor;
  uint8_t SetPointUnit;
  uint32_t LastPollTime;
  int16_t BreakTime;
  int16_t PauseTime;
  int16_t RtcMinutes;
  int16_t RtcIntervalMode;
  uint32_t RtcIntervalSeconds;
  int16_t RtcSetRequest;
  int16_t RtcLastWeekday;
  int16_t SetRTCAtInit;
  int16_t ResendsLeft;
  int32_t LastError;
  uint8_t ParamBytes[256];
  uint8_t ParamReals[256];
  uint8_t ParamSetId1;
  uint8_t ParamSetId2;
  uint8_t ParamReadTotal;
  int16_t ParamReadActive;
  uint8_t ParamWriteTotal;
  int16_t ParamWriteActive;
  uint8_t ParamNext;
  int16_t ParamRetries;
  int16_t IsaValid;
  Unit* IsaUnit;
  int16_t IsaSetId1;
  int16_t IsaSetId2;
  int16_t IsaIndex;
  int16_t RsaValid;
  Unit* RsaUnit;
  int16_t RsaSetId1;
  int16_t RsaSetId2;
  int16_t RsaIndex;
  int16_t TxLength;
  int16_t RxCount;
  uint8_t TxBuffer[256];
  uint8_t RxBuffer[256];
  uint32_t SendTime;
  uint8_t ProgramBuffer[512];
  int16_t ProgramBufferUsed;
  uint8_t ProgramWriteText[512];
  int16_t ProgramWriteLength;
  int16_t ProgramWritePending;
  int16_t ShowTraceInHex;
  int16_t ShowTraceDataOnly;
  int16_t EmptyPacketCount;
  int16_t ShowTraceExtended;
  int16_t AllowSystemPollDisable;
  int16_t SystemUnitActive;
  int16_t StartupOffLineTime;
  uint32_t SetPDelayTime;
  uint32_t ParamWriteTime;
  int16_t ReturnEventVariablesAtOnce;
  char TraceDataText[250];
  char DcbTraceText[250];
  int16_t NormaliseAllChannels;
  int16_t SetRTCAtNormalise;
  int16_t SysMsgDelay;
  int32_t ChannelEnabled;  // written by the control-file thread: use LoadChannelEnabled/Store
  char Name[256];
  // The request that owns the running parameter transfer (null: none).
  Dcb* ParamOwner;
  // 1 when the last packet the scheduler put on the line was a program-port packet: the next one
  // goes to a queued request or a poll when one is waiting.
  int16_t ProgramPortHadTheLine;
  // 1 from a write the port did not take whole until the next write it takes.
  int16_t LineFailing;
  // The line's timing from the RequestGap, IdlePollPeriod and ResponseTimeout keys, in ms. A key
  // not set (RequestGapGiven 0, the other two 0) leaves the driver information block's figure,
  // taken at each use. Read them through RequestGap(), IdlePollPeriod() and ResponseTimeout().
  uint32_t RequestGapSetting;
  uint32_t IdlePollPeriodSetting;
  uint32_t ResponseTimeoutSetting;
  int16_t RequestGapGiven;  // a gap of 0 is a setting: the next request follows at once
  // 1 when the last tick asked the line nothing but, perhaps, an event poll: the next tick waits
  // IdleWait() instead of the request gap.
  int16_t LastTickIdle;
  // 1 while the request timer runs an idle poll period that began at IdleWaitStart: a request
  // queued meanwhile brings the tick forward to the request gap.
  int16_t IdleWaiting;
  uint32_t IdleWaitStart;
  // 1 when a request was queued since the last tick: the exchange under way, even an idle poll,
  // is followed by the request gap.
  int16_t RequestQueuedSinceTick;
};

// The port handle is the first u16 of the port block; the line speed its u32 at byte 30.
int16_t PortHandle(const Channel& channel);
uint32_t PortLineSpeed(const Channel& channel);

// "Channel status": 0 (out of service) while the port does not take the writes, else 2 while the
// start-up off-line time runs, then 1 while the channel is enabled and 0 while it is disabled.
int32_t ChannelStatus(const Channel& channel);

int32_t LoadChannelEnabled(const Channel& channel);
void StoreChannelEnabled(Channel& channel, int32_t value);

// Channel table: slot n points to the open channel n, or is null.
Channel* ChannelAt(int number);  // null for numbers outside 0..255 and empty slots
void SetChannelSlot(int number, Channel* channel);
int FindFreeChannelSlot();  // -1 when all are taken

// Process-wide state of the first-open start-up.
struct ProcessState {
  std::atomic<int32_t> openChannels{0};
  char controlFilePath[260] = {};
  uint16_t programPort = 0;
  char programPortAddress[QV_PROGRAM_PORT_ADDRESS_MAX + 1] = {};
  std::atomic<int32_t> serverStop{0};
  std::atomic<int32_t> watcherStop{0};
  std::atomic<int32_t> serverRunning{0};
  std::atomic<int32_t> watcherRunning{0};
};
ProcessState& Process();

}  // namespace qv
