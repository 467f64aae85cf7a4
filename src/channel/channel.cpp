/*
 * Holds the process-wide channel table and locks, and answers questions about one channel: its
 * port values, timing settings with driver-wide fallbacks, and units. StartNextTick arms the
 * request timer with the gap or the idle wait, and NoteRequestQueued cuts an idle wait short when
 * work arrives. Slots are stored with release and loaded with acquire, so a thread that finds a
 * channel also sees what was written to it before it was published.
 */
#include "channel/channel.h"

#include <atomic>
#include <cstring>

#include "channel/locks.h"
#include "host/driver.h"
#include "host/host_ops.h"

namespace qv {
namespace {

std::atomic<Channel*> g_channelTable[kChannelSlots];

}  // namespace

int16_t PortHandle(const Channel& channel) {
  int16_t handle;
  std::memcpy(&handle, channel.Port, sizeof handle);
  return handle;
}

uint32_t PortLineSpeed(const Channel& channel) {
  uint32_t speed;
  std::memcpy(&speed, channel.Port + QV_PORT_BLOCK_SPEED_OFFSET, sizeof speed);
  return speed;
}

// A gap of 0 is a valid setting, so a separate flag tells whether one was given; the two functions
// below take 0 itself as not given.
uint32_t RequestGap(const Channel& channel) {
  return channel.RequestGapGiven != 0 ? channel.RequestGapSetting : Info().requestPeriod;
}

uint32_t IdlePollPeriod(const Channel& channel) {
  return channel.IdlePollPeriodSetting != 0 ? channel.IdlePollPeriodSetting : Info().requestPeriod;
}

uint32_t ResponseTimeout(const Channel& channel) {
  return channel.ResponseTimeoutSetting != 0 ? channel.ResponseTimeoutSetting : Info().responseTimeout;
}

// The longer of the two wins, so an idle line is not polled faster than the gap allows: period 50
// with gap 200 waits 200.
uint32_t IdleWait(const Channel& channel) {
  const uint32_t period = IdlePollPeriod(channel);
  const uint32_t gap = RequestGap(channel);
  return period > gap ? period : gap;
}

void StartNextTick(Channel& channel) {
  const bool idle = channel.LastTickIdle != 0 && channel.RequestQueuedSinceTick == 0;
  channel.IdleWaiting = idle ? 1 : 0;
  if (idle) channel.IdleWaitStart = host::TimeNow();
  host::TimerStart(channel.RequestTimerHandle, idle ? IdleWait(channel) : RequestGap(channel));
}

// The flag is raised before the idle test, so a request that arrives outside an idle wait still
// makes the next StartNextTick choose the gap.
void NoteRequestQueued(Channel& channel) {
  channel.RequestQueuedSinceTick = 1;
  if (channel.IdleWaiting == 0) return;
  const uint32_t gap = RequestGap(channel);
  if (IdleWait(channel) <= gap) return;
  channel.IdleWaiting = 0;
  const uint32_t waited = host::TimeSince(channel.IdleWaitStart);
  // Time already waited counts towards the gap: with a gap of 100, 30 waited leaves 70, and 250
  // waited starts the timer with 0.
  host::TimerStart(channel.RequestTimerHandle, waited < gap ? gap - waited : 0);
}

int32_t LoadChannelEnabled(const Channel& channel) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(channel.ChannelEnabled)).load(std::memory_order_relaxed);
}

void StoreChannelEnabled(Channel& channel, int32_t value) {
  std::atomic_ref<int32_t>(channel.ChannelEnabled).store(value, std::memory_order_relaxed);
}

Channel* ChannelAt(int number) {
  if (number < 0 || number >= kChannelSlots) return nullptr;
  return g_channelTable[number].load(std::memory_order_acquire);
}

void SetChannelSlot(int number, Channel* channel) {
  if (number < 0 || number >= kChannelSlots) return;
  g_channelTable[number].store(channel, std::memory_order_release);
}

int FindFreeChannelSlot() {
  for (int number = 0; number < kChannelSlots; ++number) {
    if (g_channelTable[number].load(std::memory_order_acquire) == nullptr) return number;
  }
  return -1;
}

ProcessState& Process() {
  static ProcessState state;
  return state;
}

platform::RecursiveLock& ProgramLock() {
  static platform::RecursiveLock lock;
  return lock;
}

platform::Lock& TraceLock() {
  static platform::Lock lock;
  return lock;
}

Unit* UnitAt(Channel& channel, int index) {
  if (channel.Units == nullptr || index < 0 || index >= channel.UnitCount) return nullptr;
  return &channel.Units[index];
}

Unit* FindUnitByAddress(Channel& channel, uint8_t address) {
  for (int index = 0; index < channel.UnitCount; ++index) {
    Unit& unit = channel.Units[index];
    if (unit.InUse != 0 && unit.UnitAddress == address) return &unit;
  }
  return nullptr;
}

}  // namespace qv
