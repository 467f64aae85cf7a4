// The stub CTRegion.dll: the host runtime behind the fifteen ordinals, the host's service function
// on a virtual clock, and the control functions a test host uses.
#include "ctregion_stub.h"

#include <string.h>

#include "dcb_queue.h"

namespace {

// Every function below works on this one zero-initialised block, which tests also read and edit
// directly through StubHost. A runtime call finds its port by handle, applies the statuses
// scripted on it and counts the call; the control functions write those scripts and inject bytes.
// Apart from a reset, the clock moves in StubAdvance, which runs timer callbacks and receive
// handlers on the caller's stack, so driver code calls back into these functions while it runs.
// Nothing locks. The tables do not grow: an entry that finds no room is dropped, and except in the
// log of read keys that also raises overflow.
StubState g_state;

// A null text becomes an empty string and a long one is cut, so the result is terminated either
// way: a 32-byte name keeps 31 characters. size must be at least 1, because size - 1 would wrap at
// 0.
void CopyText(char* out, size_t size, const char* text) {
  size_t length = text ? strnlen(text, size - 1) : 0;
  if (length) memcpy(out, text, length);
  out[length] = '\0';
}

StubParam* FindParam(const char* key) {
  for (int32_t i = 0; i < g_state.paramCount; ++i) {
    if (strcmp(g_state.params[i].key, key) == 0) return &g_state.params[i];
  }
  return nullptr;
}

// Finds the key or claims the next slot, so setting a key twice leaves one entry. A slot found
// again keeps its old contents; the setters overwrite isText and their own value.
StubParam* ParamSlot(const char* key) {
  StubParam* param = FindParam(key);
  if (param) return param;
  if (g_state.paramCount >= STUB_PARAMS) {
    g_state.overflow = 1;
    return nullptr;
  }
  param = &g_state.params[g_state.paramCount++];
  memset(param, 0, sizeof *param);
  CopyText(param->key, sizeof param->key, key);
  return param;
}

// The store holds section "QUORVANE" only; a read of any other section gets its default.
bool NoteKeyRead(const char* section, const char* key) {
  if (section == nullptr || strcmp(section, "QUORVANE") != 0) {
    ++g_state.otherSectionReads;
    return false;
  }
  // Repeated reads each take a row. Past 256 rows a read is still counted but its key is lost, so
  // StubKeyWasRead cannot report it.
  if (g_state.keysReadCount < STUB_KEYS_READ) {
    CopyText(g_state.keysRead[g_state.keysReadCount], STUB_PARAM_KEY_SIZE, key);
  }
  ++g_state.keysReadCount;
  return true;
}

// The tail is derived from head and count, not stored. With head 4090 and 10 bytes waiting the
// next byte goes to index 4100 % 4096 = 4. A full ring refuses the new byte and keeps the waiting
// ones.
bool IncomingPush(StubPort& port, uint8_t byte) {
  if (port.incomingCount >= STUB_PORT_INCOMING_SIZE) return false;
  port.incoming[(port.incomingHead + port.incomingCount) % STUB_PORT_INCOMING_SIZE] = byte;
  ++port.incomingCount;
  return true;
}

// Does not test for an empty ring, so the caller must know that a byte is waiting; CtrPortRead
// limits its loop to incomingCount for that reason.
uint8_t IncomingPop(StubPort& port) {
  uint8_t byte = port.incoming[port.incomingHead];
  port.incomingHead = (port.incomingHead + 1) % STUB_PORT_INCOMING_SIZE;
  --port.incomingCount;
  return byte;
}

void RecordWrite(StubPort& port, const uint8_t* bytes, int32_t length) {
  // Both limits are tested before anything changes, so a write is recorded whole or not at all and
  // writeEnds stays in step with written.
  if (port.writeCount >= STUB_PORT_WRITES || port.writtenUsed + length > STUB_PORT_WRITTEN_SIZE) {
    g_state.overflow = 1;
    return;
  }
  memcpy(port.written + port.writtenUsed, bytes, static_cast<size_t>(length));
  port.writtenUsed += length;
  port.writeEnds[port.writeCount++] = port.writtenUsed;
}

// A handle is the index in the table, so 0 is a valid timer, and the -1 of a failed create finds
// nothing. Slots are not reused after a delete, which lets a test inspect deleted timers.
StubTimer* TimerAt(intptr_t handle) {
  if (handle < 0 || handle >= g_state.timerCount) return nullptr;
  return &g_state.timers[handle];
}

}  // namespace

extern "C" {

// The runtime operations, exported by ordinal only through ctregion.def.

void QV_CALL CtrReportUnknownError(Dcb* dcb) {
  ++g_state.unknownErrorReports;
  // Keeps the address alone, for comparison with the caller's Dcb; the record itself may be gone
  // later.
  g_state.lastUnknownError = dcb;
}

// The unit's four bytes, first byte highest, are an IEEE single with the host real's bit pattern.
uint32_t QV_CALL CtrConvertFloat(uint32_t unitValue) {
  ++g_state.convertFloatCalls;
  return unitValue;
}

void QV_CALL CtrQueueAppend(void* queue, Dcb* dcb) { qvhost::DcbQueueAppend(queue, dcb); }
int32_t QV_CALL CtrQueueRemove(void* queue, Dcb* dcb) { return qvhost::DcbQueueRemove(queue, dcb) ? 1 : 0; }
Dcb* QV_CALL CtrQueueTakeFirst(void* queue) { return qvhost::DcbQueueTakeFirst(queue); }
Dcb* QV_CALL CtrQueueFirst(void* queue) { return qvhost::DcbQueueFirst(queue); }
Dcb* QV_CALL CtrQueueNext(Dcb* dcb) { return qvhost::DcbQueueNext(dcb); }

int16_t QV_CALL CtrPortOpen(const char* portName, void* portBlock, int16_t* portParam) {
  // An unknown name creates its port here, so a test that scripts nothing still gets a successful
  // open at 9600. The 1 below stands for a null name or a full table.
  StubPort* port = StubPortNamed(portName);
  if (!port) return 1;
  // Counting and the portParam exchange come before the status test, so a refused open is counted
  // and answered too.
  ++port->opens;
  port->portParamSeen = portParam;
  if (portParam) {
    port->portParamSeenValue = *portParam;
    if (port->portParamAnswer != 0) *portParam = port->portParamAnswer;
  }
  if (port->openStatus != 0) return port->openStatus;
  // The handle goes into the block's first two bytes, where CtrPortInit reads it back. memcpy
  // makes no demand on the block's alignment.
  memcpy(portBlock, &port->handle, sizeof port->handle);
  memcpy(static_cast<uint8_t*>(portBlock) + QV_PORT_BLOCK_SPEED_OFFSET, &port->lineSpeed, sizeof port->lineSpeed);
  return 0;
}

int16_t QV_CALL CtrPortSetReceiveHandler(int16_t portHandle, QvChannelCallback handler, int32_t channel, int32_t) {
  StubPort* port = StubPortByHandle(portHandle);
  if (!port) return 1;
  // Removal comes before the scripted status, so a port that refuses installs can still have its
  // handler removed. A refused install leaves an earlier handler in place.
  if (handler == nullptr) {
    port->handler = nullptr;
    ++port->handlerRemovals;
    return 0;
  }
  if (port->handlerStatus != 0) return port->handlerStatus;
  port->handler = handler;
  port->handlerChannel = channel;
  ++port->handlerInstalls;
  return 0;
}

int16_t QV_CALL CtrPortRead(int16_t portHandle, uint8_t* buffer, int16_t* count) {
  StubPort* port = StubPortByHandle(portHandle);
  if (!port) {
    *count = 0;
    return 1;
  }
  ++port->reads;
  // A scripted failure takes nothing from the ring; the bytes stay for a read after readStatus is
  // cleared.
  if (port->readStatus != 0) {
    *count = 0;
    return port->readStatus;
  }
  // The smallest of the three limits wins. With room for 100, 10 bytes waiting and readChunk 4,
  // successive reads give 4, 4 and 2 bytes.
  int32_t take = *count < 0 ? 0 : *count;
  if (take > port->incomingCount) take = port->incomingCount;
  if (port->readChunk > 0 && take > port->readChunk) take = port->readChunk;
  for (int32_t i = 0; i < take; ++i) buffer[i] = IncomingPop(*port);
  *count = static_cast<int16_t>(take);
  return 0;
}

int16_t QV_CALL CtrPortWrite(int16_t portHandle, const uint8_t* bytes, int16_t length) {
  StubPort* port = StubPortByHandle(portHandle);
  if (!port || length < 0) return 0;
  // The record holds the bytes as offered, while the listener and the return value get the
  // shortened count: 7 bytes with shortWriteBy 1 are recorded as 7 and returned as 6.
  RecordWrite(*port, bytes, length);
  int32_t taken = length - port->shortWriteBy;
  if (taken < 0) taken = 0;
  // Runs before the write returns. A listener that calls StubDeliver therefore enters the receive
  // handler while the driver is still inside its write; StubDeliverAfter waits for the clock loop
  // even at 0 ms.
  if (port->listener) port->listener(port->listenerContext, port->handle, bytes, taken);
  return static_cast<int16_t>(taken);
}

int16_t QV_CALL CtrPortInit(void* portBlock) {
  int16_t handle;
  memcpy(&handle, portBlock, sizeof handle);
  StubPort* port = StubPortByHandle(handle);
  if (!port) return 1;
  ++port->inits;
  return port->initStatus;
}

void QV_CALL CtrPortBreak(int16_t portHandle, int16_t breakMs, int16_t pauseMs) {
  StubPort* port = StubPortByHandle(portHandle);
  if (!port) return;
  ++port->breaks;
  port->lastBreakMs = breakMs;
  port->lastPauseMs = pauseMs;
}

// The text stays valid until the key is set again or the stub is reset.
const char* QV_CALL CtrParamGetString(const char* section, const char* key, const char* defaultText) {
  if (!NoteKeyRead(section, key)) return defaultText;
  const StubParam* param = FindParam(key);
  // A key stored as the other kind counts as absent: after StubSetInt a text read of that key
  // returns the default.
  return param && param->isText ? param->text : defaultText;
}

int32_t QV_CALL CtrParamGetInt(const char* section, const char* key, int32_t defaultValue) {
  if (!NoteKeyRead(section, key)) return defaultValue;
  const StubParam* param = FindParam(key);
  return param && !param->isText ? param->value : defaultValue;
}

// The control side.

void StubReset(void) {
  memset(&g_state, 0, sizeof g_state);
  g_state.now = 1000;
  // Zero would make the first create fail, since creates are numbered from 0.
  g_state.failTimerCreateAt = -1;
}

StubState* StubHost(void) { return &g_state; }

intptr_t QV_CALL StubService(int32_t code, intptr_t a, intptr_t b) {
  switch (code) {
    case QV_SERVICE_TIMER_CREATE: {
      // Numbers every attempt, while timerCount counts the timers made. With failTimerCreateAt 1
      // the first create returns handle 0, the second -1 and the third handle 1.
      int32_t index = g_state.timerCreates++;
      if (index == g_state.failTimerCreateAt) return -1;
      if (g_state.timerCount >= STUB_TIMERS) {
        g_state.overflow = 1;
        return -1;
      }
      StubTimer& timer = g_state.timers[g_state.timerCount];
      memset(&timer, 0, sizeof timer);
      timer.channel = static_cast<int32_t>(a);
      timer.callback = reinterpret_cast<QvChannelCallback>(reinterpret_cast<void (*)()>(b));
      return g_state.timerCount++;
    }
    case QV_SERVICE_TIMER_START:
      if (StubTimer* timer = TimerAt(a)) {
        timer->armed = 1;
        timer->due = g_state.now + static_cast<uint32_t>(b);
        timer->lastStartMs = static_cast<uint32_t>(b);
        ++timer->starts;
      }
      return 0;
    case QV_SERVICE_TIMER_STOP:
      if (StubTimer* timer = TimerAt(a)) {
        timer->armed = 0;
        ++timer->stops;
      }
      return 0;
    case QV_SERVICE_TIMER_DELETE:
      if (StubTimer* timer = TimerAt(a)) {
        timer->armed = 0;
        timer->deleted = 1;
      }
      return 0;
    case QV_SERVICE_TIME_NOW:
      return static_cast<intptr_t>(static_cast<uint32_t>(g_state.now));
    case QV_SERVICE_TIME_SINCE:
      // Unsigned 32-bit subtraction stays right across the wrap of the time base: now 5 and a
      // start of 0xFFFFFFFB give 10.
      return static_cast<intptr_t>(
          static_cast<uint32_t>(static_cast<uint32_t>(g_state.now) - static_cast<uint32_t>(b)));
    default:
      return 0;
  }
}

void StubAdvance(uint32_t ms) {
  const uint64_t target = g_state.now + ms;
  // Runs one event per pass and then searches again, because a callback may start or stop timers
  // and schedule deliveries. What falls due by target still runs in this call: a 750 ms timer that
  // restarts itself fires twice in StubAdvance(1500).
  for (;;) {
    StubTimer* timer = nullptr;
    for (int32_t i = 0; i < g_state.timerCount; ++i) {
      StubTimer& candidate = g_state.timers[i];
      if (candidate.armed && candidate.due <= target && (!timer || candidate.due < timer->due)) timer = &candidate;
    }
    StubDelivery* delivery = nullptr;
    for (StubDelivery& candidate : g_state.deliveries) {
      if (!candidate.used || candidate.due > target) continue;
      // Slots are reused, so their position says nothing about age; order makes deliveries of the
      // same moment arrive as they were scheduled.
      if (!delivery || candidate.due < delivery->due ||
          (candidate.due == delivery->due && candidate.order < delivery->order)) {
        delivery = &candidate;
      }
    }
    if (!timer && !delivery) break;
    if (delivery && (!timer || delivery->due <= timer->due)) {
      if (delivery->due > g_state.now) g_state.now = delivery->due;
      // The slot is copied and freed before the delivery, because the handler may schedule another
      // one that lands in the same slot.
      StubDelivery taken = *delivery;
      delivery->used = 0;
      StubDeliver(taken.portHandle, taken.bytes, taken.length);
      continue;
    }
    if (timer->due > g_state.now) g_state.now = timer->due;
    // Timers are one-shot. Disarming after the callback would cancel a restart made inside it.
    timer->armed = 0;
    timer->callback(timer->channel);
  }
  g_state.now = target;
}

StubPort* StubPortNamed(const char* name) {
  if (name == nullptr) return nullptr;
  for (int32_t i = 0; i < g_state.portCount; ++i) {
    if (strcmp(g_state.ports[i].name, name) == 0) return &g_state.ports[i];
  }
  if (g_state.portCount >= STUB_PORTS) {
    g_state.overflow = 1;
    return nullptr;
  }
  StubPort& port = g_state.ports[g_state.portCount];
  memset(&port, 0, sizeof port);
  CopyText(port.name, sizeof port.name, name);
  // Handles start at 1, so a zeroed port block names no port, and handle n sits at index n - 1.
  port.handle = static_cast<int16_t>(++g_state.portCount);
  port.lineSpeed = 9600;
  port.handlerChannel = -1;
  return &port;
}

StubPort* StubPortByHandle(int16_t handle) {
  if (handle < 1 || handle > g_state.portCount) return nullptr;
  return &g_state.ports[handle - 1];
}

void StubSetWriteListener(int16_t portHandle, StubWriteListener listener, void* context) {
  if (StubPort* port = StubPortByHandle(portHandle)) {
    port->listener = listener;
    port->listenerContext = context;
  }
}

void StubDeliver(int16_t portHandle, const uint8_t* bytes, int32_t length) {
  StubPort* port = StubPortByHandle(portHandle);
  if (!port) return;
  for (int32_t i = 0; i < length; ++i) {
    if (!IncomingPush(*port, bytes[i])) {
      g_state.overflow = 1;
      break;
    }
  }
  // One call covers the whole batch, and it comes even when length is 0 or the ring was full.
  if (port->handler) port->handler(port->handlerChannel);
}

void StubDeliverAfter(int16_t portHandle, const uint8_t* bytes, int32_t length, uint32_t ms) {
  if (length < 0 || length > STUB_DELIVERY_SIZE) {
    g_state.overflow = 1;
    return;
  }
  for (StubDelivery& slot : g_state.deliveries) {
    if (slot.used) continue;
    slot.used = 1;
    slot.due = g_state.now + ms;
    slot.order = g_state.deliveryOrder++;
    slot.portHandle = portHandle;
    slot.length = length;
    if (length) memcpy(slot.bytes, bytes, static_cast<size_t>(length));
    return;
  }
  g_state.overflow = 1;
}

const uint8_t* StubWrittenBytes(int16_t portHandle, int32_t index, int32_t* length) {
  *length = 0;
  const StubPort* port = StubPortByHandle(portHandle);
  if (!port || index < 0 || index >= port->writeCount) return nullptr;
  // A write starts where the one before it ended: with ends 5 and 8, write 1 begins at 5 and is 3
  // bytes long.
  const int32_t begin = index == 0 ? 0 : port->writeEnds[index - 1];
  *length = port->writeEnds[index] - begin;
  return port->written + begin;
}

void StubSetInt(const char* key, int32_t value) {
  if (StubParam* param = ParamSlot(key)) {
    param->isText = 0;
    param->value = value;
  }
}

void StubSetText(const char* key, const char* text) {
  if (StubParam* param = ParamSlot(key)) {
    param->isText = 1;
    CopyText(param->text, sizeof param->text, text);
  }
}

int32_t StubKeyWasRead(const char* key) {
  const int32_t recorded = g_state.keysReadCount < STUB_KEYS_READ ? g_state.keysReadCount : STUB_KEYS_READ;
  for (int32_t i = 0; i < recorded; ++i) {
    if (strcmp(g_state.keysRead[i], key) == 0) return 1;
  }
  return 0;
}

}  // extern "C"

namespace {
// The stub starts as a reset leaves it.
struct StartsReset {
  // Runs while the DLL loads, before its loader can call in; zeroed storage alone would leave the
  // clock at 0 and fail the first timer create.
  StartsReset() { StubReset(); }
} g_startsReset;
}  // namespace
