/*
 * Holds the process-wide channel table, start-up state and locks, and reads single facts out of
 * channel and unit records. A channel is published by storing its pointer in a slot and found
 * again by number; its units are then reached by index or by line address.
 */
#include "records/channel.h"

#include <atomic>
#include <cstring>

#include <new>

#include "records/locks.h"
#include "records/unit.h"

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

// The order of the tests decides: with LineFailing 1 and StartupOffLineTime 5 the result is 0, not
// 2.
int32_t ChannelStatus(const Channel& channel) {
  if (channel.LineFailing != 0) return 0;
  if (channel.StartupOffLineTime > 0) return 2;
  return LoadChannelEnabled(channel) != 0 ? 1 : 0;
}

int32_t LoadChannelEnabled(const Channel& channel) {
  // atomic_ref takes no const object here; the cast is harmless because a load writes nothing.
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
  // Release pairs with the acquire in ChannelAt: whoever sees the pointer also sees the record as
  // filled in before this store.
  g_channelTable[number].store(channel, std::memory_order_release);
}

// Finds the lowest empty slot but does not reserve it, so the search and the SetChannelSlot that
// follows belong under one hold of ProgramLock.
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

namespace {

// Built on first use and never destroyed: a thread still running at exit finds it whole. Each
// Name is one object.
template <typename T, typename Name>
T& Immortal() {
  alignas(T) static unsigned char storage[sizeof(T)];
  // Placement new into static storage registers no destructor. Name keeps TraceLock and SocketLock
  // apart, which would otherwise share one object, both being platform::Lock.
  static T* const object = new (storage) T();
  return *object;
}

}  // namespace

platform::RecursiveLock& ProgramLock() { return Immortal<platform::RecursiveLock, struct ProgramLockName>(); }
platform::Lock& TraceLock() { return Immortal<platform::Lock, struct TraceLockName>(); }
platform::Lock& SocketLock() { return Immortal<platform::Lock, struct SocketLockName>(); }

Unit* UnitAt(Channel& channel, int index) {
  if (channel.Units == nullptr || index < 0 || index >= channel.UnitCount) return nullptr;
  return &channel.Units[index];
}

Unit* FindUnitByAddress(Channel& channel, uint8_t address) {
  for (int index = 0; index < channel.UnitCount; ++index) {
    Unit& unit = channel.Units[index];
    // InUse is tested too, since a zeroed free record would otherwise match address 0.
    if (unit.InUse != 0 && unit.UnitAddress == address) return &unit;
  }
  return nullptr;
}

}  // namespace qv
