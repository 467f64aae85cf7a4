// The project's stand-in for the host runtime library CTRegion.dll. Quorvane.dll imports its
// fifteen operations by ordinal; a test host scripts and inspects it through the functions and the
// plain state declared here. Besides the runtime it offers what the host itself would: the service
// function (timers on a virtual clock, the millisecond time base).
//
// Queue: a queued Dcb links to the next one through its 12 host-own bytes.
// Ports: scripted by name; every write is recorded, and a write listener (a unit simulator, for
// example) sees each write and may answer with StubDeliver or StubDeliverAfter.
// Parameters: a store of integer and text values of section "QUORVANE".
#ifndef QUORVANE_CTREGION_STUB_H
#define QUORVANE_CTREGION_STUB_H

#include <stdint.h>

#include "quorvane/driver_abi.h"

#if defined(QV_CTREGION_STUB_BUILD)
#define QV_STUB_API __declspec(dllexport)
#else
#define QV_STUB_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define STUB_PORT_NAME_SIZE 32
#define STUB_PORT_INCOMING_SIZE 4096
#define STUB_PORT_WRITTEN_SIZE 16384
#define STUB_PORT_WRITES 512
#define STUB_PORTS 8
#define STUB_TIMERS 64
#define STUB_PARAMS 64
#define STUB_PARAM_KEY_SIZE 48
#define STUB_PARAM_TEXT_SIZE 300
#define STUB_KEYS_READ 256
#define STUB_DELIVERIES 64
#define STUB_DELIVERY_SIZE 512

// Called after every port write with the bytes the port took.
typedef void (*StubWriteListener)(void* context, int16_t portHandle, const uint8_t* bytes, int32_t length);

typedef struct StubPort {
  char name[STUB_PORT_NAME_SIZE];
  int16_t handle;
  uint32_t lineSpeed;          // written into the port block at open
  int16_t openStatus;          // returned by PortOpen
  int16_t* portParamSeen;      // the address PortOpen was handed
  int16_t portParamSeenValue;  // what it held then
  int16_t portParamAnswer;     // written there by PortOpen when non-zero
  int16_t initStatus;          // returned by PortInit
  int16_t readStatus;          // returned by reads while non-zero
  int16_t handlerStatus;       // returned by PortSetReceiveHandler when it installs
  int32_t shortWriteBy;        // the port takes this many bytes less than offered
  int32_t readChunk;           // at most this many bytes per read (0: as many as fit)
  int32_t opens;
  int32_t inits;
  int32_t reads;
  QvChannelCallback handler;
  int32_t handlerChannel;
  int32_t handlerInstalls;
  int32_t handlerRemovals;
  int32_t breaks;
  int16_t lastBreakMs;
  int16_t lastPauseMs;
  // Bytes waiting for PortRead: a ring.
  uint8_t incoming[STUB_PORT_INCOMING_SIZE];
  int32_t incomingHead;
  int32_t incomingCount;
  // Every write as offered, back to back: write i ends at writeEnds[i].
  uint8_t written[STUB_PORT_WRITTEN_SIZE];
  int32_t writtenUsed;
  int32_t writeEnds[STUB_PORT_WRITES];
  int32_t writeCount;
  StubWriteListener listener;
  void* listenerContext;
} StubPort;

typedef struct StubTimer {
  int32_t channel;
  QvChannelCallback callback;
  int32_t armed;
  uint64_t due;
  uint32_t lastStartMs;
  int32_t starts;
  int32_t stops;
  int32_t deleted;
} StubTimer;

typedef struct StubParam {
  char key[STUB_PARAM_KEY_SIZE];
  int32_t isText;
  int32_t value;
  char text[STUB_PARAM_TEXT_SIZE];
} StubParam;

typedef struct StubDelivery {
  int32_t used;
  uint64_t due;
  uint64_t order;
  int16_t portHandle;
  int32_t length;
  uint8_t bytes[STUB_DELIVERY_SIZE];
} StubDelivery;

typedef struct StubState {
  uint64_t now;  // virtual milliseconds; 1000 after a reset
  StubTimer timers[STUB_TIMERS];
  int32_t timerCount;
  int32_t timerCreates;
  int32_t failTimerCreateAt;  // the n-th create (from 0) fails; -1: none
  StubPort ports[STUB_PORTS];
  int32_t portCount;
  StubParam params[STUB_PARAMS];
  int32_t paramCount;
  char keysRead[STUB_KEYS_READ][STUB_PARAM_KEY_SIZE];
  int32_t keysReadCount;      // keeps counting past the table
  int32_t otherSectionReads;  // reads of a section other than "QUORVANE"
  StubDelivery deliveries[STUB_DELIVERIES];
  uint64_t deliveryOrder;
  int32_t unknownErrorReports;
  Dcb* lastUnknownError;
  int32_t convertFloatCalls;
  int32_t overflow;  // set when a fixed table or buffer of the stub ran out of room
} StubState;

// Everything back to its start: clock at 1000 ms, no timers, ports, parameters or captures.
QV_STUB_API void StubReset(void);
QV_STUB_API StubState* StubHost(void);

// The host service function, for command 0.
QV_STUB_API intptr_t QV_CALL StubService(int32_t code, intptr_t a, intptr_t b);
// Moves the virtual clock on, firing due timers and scheduled deliveries in the order of their due
// time (a delivery before a timer due at the same moment).
QV_STUB_API void StubAdvance(uint32_t ms);

// The port of that name, created on first use (null when the table is full).
QV_STUB_API StubPort* StubPortNamed(const char* name);
QV_STUB_API StubPort* StubPortByHandle(int16_t handle);
QV_STUB_API void StubSetWriteListener(int16_t portHandle, StubWriteListener listener, void* context);
// Queues bytes on the port and calls its receive handler, if one is installed.
QV_STUB_API void StubDeliver(int16_t portHandle, const uint8_t* bytes, int32_t length);
// The same once the virtual clock has advanced ms from now.
QV_STUB_API void StubDeliverAfter(int16_t portHandle, const uint8_t* bytes, int32_t length, uint32_t ms);
// Bytes of write i of the port (null when there is none); *length receives their count.
QV_STUB_API const uint8_t* StubWrittenBytes(int16_t portHandle, int32_t index, int32_t* length);

QV_STUB_API void StubSetInt(const char* key, int32_t value);
QV_STUB_API void StubSetText(const char* key, const char* text);
// 1 when the key was read at least once since the reset.
QV_STUB_API int32_t StubKeyWasRead(const char* key);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
