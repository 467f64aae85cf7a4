// The host boundary of the Quorvane ZMRP driver: the records the host and the driver share, the
// calling convention, the callback and operation types, and the native host-runtime table.
// Every host, test hosts included, codes against this header.
#ifndef QUORVANE_DRIVER_ABI_H
#define QUORVANE_DRIVER_ABI_H

#include <stddef.h>
#include <stdint.h>

// One macro decides the calling convention of everything that crosses the boundary.
#if defined(_WIN32) && !defined(_WIN64)
#define QV_CALL __stdcall
#else
#define QV_CALL
#endif

#if defined(_WIN32)
#define QV_EXPORT
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dcb Dcb;

typedef intptr_t(QV_CALL* QvServiceFunction)(int32_t code, intptr_t a, intptr_t b);
typedef void(QV_CALL* QvChannelCallback)(int32_t channel);
typedef int32_t(QV_CALL* QvDcbCompletion)(Dcb* dcb);
typedef void(QV_CALL* QvTraceSink)(const char* title, const void* data, uint32_t lengthWord);

// Service codes of the host service function (command 0).
enum QvServiceCode {
  QV_SERVICE_TIMER_CREATE = 0,
  QV_SERVICE_TIMER_START = 1,
  QV_SERVICE_TIMER_STOP = 2,
  QV_SERVICE_TIMER_DELETE = 3,
  QV_SERVICE_TIME_NOW = 4,
  QV_SERVICE_TIME_SINCE = 5
};

// Bit that is always set in the length word handed to a trace sink; the low 14 bits are the count.
#define QV_TRACE_LENGTH_FLAG 0x4000u

#pragma pack(push, 1)

struct Dcb {
  uint8_t hostOwn[12];
  uint8_t pending;
  int8_t cmd;
  int16_t channel;
  uint8_t unused16[4];
  int16_t bufLen;
  void* buf;
  int16_t unitIndex;
  int8_t dataType;
  uint16_t cmdParam;
  int32_t utype;
  uint32_t uaddr;
  int16_t ucnt;
  int16_t hostError;
  int16_t hostErrorExtra;
  int32_t driverError;
  uint32_t timeStamp;
  uint8_t unused53[4];
  QvDcbCompletion completion;
};

typedef struct DriverInfo {
  uint16_t infoVersion;
  uint32_t channelRecordSize;
  uint32_t unitRecordSize;
  uint16_t hostWord10;
  uint16_t hostWord12;
  uint16_t hostWord14;
  uint16_t writeKeepsError;
  uint16_t retryCount;
  uint16_t requestPeriod;
  uint16_t responseTimeout;
  uint32_t noReceiveHandler;
  uint32_t hostWord28;
  char banner[64];
  char name[32];
  const char* statLabels[20];
} DriverInfo;

typedef struct ChannelOpenParams {
  int16_t unitCount;
  void* channelMemory;
  void* unitMemory;
  int16_t portParam;
  char portName[];
} ChannelOpenParams;

typedef struct DriverStats {
  int32_t unlabelled[4];
  int32_t dcbRequests;
  int32_t inbufferMax;
  int32_t invalidPackets;
  int32_t packetsReceived;
  int32_t cacheHits;
  int32_t cacheHitRate;
  int32_t sentPackets;
  int32_t resentPackets;
  int32_t eventQueuePolls;
  int32_t answerLater;
  int32_t sendErrors;
  int32_t outstandingDcbs;
  int32_t maxOutstandingDcbs;
  int32_t physReadTime;
  int32_t cacheCleared;
  int32_t badEventData;
  int32_t didntSendPacket;
  int32_t eventQueueNormalise;
  int32_t rejectedPolls;
  int32_t channelStatus;
  const char* labels[20];
} DriverStats;

#pragma pack(pop)

// The host runtime operations, in the order of their CTRegion.dll ordinals
// (13, 14, 20, 21, 22, 24, 25, 33, 34, 37, 38, 40, 43, 61, 62).
typedef struct HostRuntime {
  void(QV_CALL* ReportUnknownError)(Dcb* dcb);
  uint32_t(QV_CALL* ConvertFloat)(uint32_t unitValue);
  void(QV_CALL* QueueAppend)(void* queue, Dcb* dcb);
  Dcb*(QV_CALL* QueueTakeFirst)(void* queue);
  int32_t(QV_CALL* QueueRemove)(void* queue, Dcb* dcb);
  Dcb*(QV_CALL* QueueFirst)(void* queue);
  Dcb*(QV_CALL* QueueNext)(Dcb* dcb);
  int16_t(QV_CALL* PortOpen)(const char* portName, void* portBlock, int16_t* portParam);
  int16_t(QV_CALL* PortSetReceiveHandler)(int16_t portHandle, QvChannelCallback handlerOrNull, int32_t channel,
                                          int32_t one);
  int16_t(QV_CALL* PortRead)(int16_t portHandle, uint8_t* buffer, int16_t* count);
  int16_t(QV_CALL* PortWrite)(int16_t portHandle, const uint8_t* bytes, int16_t length);
  int16_t(QV_CALL* PortInit)(void* portBlock);
  void(QV_CALL* PortBreak)(int16_t portHandle, int16_t breakMs, int16_t pauseMs);
  const char*(QV_CALL* ParamGetString)(const char* section, const char* key, const char* defaultText);
  int32_t(QV_CALL* ParamGetInt)(const char* section, const char* key, int32_t defaultValue);
  const char* logDirectory;
} HostRuntime;

// Size of the opaque host objects inside the channel record.
#define QV_QUEUE_OBJECT_SIZE 16
#define QV_PORT_BLOCK_SIZE 64
#define QV_PORT_BLOCK_SPEED_OFFSET 30

// The longest break and the longest pause (ms) the driver asks PortBreak for: "BreakTime" and
// "PauseTime" are held to 0..QV_LINE_TIME_MAX_MS.
#define QV_LINE_TIME_MAX_MS 1000

// The longest request gap, idle poll period and response time-out (ms) the keys "RequestGap",
// "IdlePollPeriod" and "ResponseTimeout" may set; the gap takes 0..QV_LINE_TIMING_MAX_MS, the
// other two 1..QV_LINE_TIMING_MAX_MS.
#define QV_LINE_TIMING_MAX_MS 60000

// The longest `logDirectory` (characters, without its terminator) the driver keeps whole; a longer
// one would be cut, so a host refuses it.
#define QV_LOG_DIRECTORY_MAX 511

// The longest "ProgramPortAddress" (characters) the driver keeps; it is an IPv4 address in dotted
// form, which the program port listens on.
#define QV_PROGRAM_PORT_ADDRESS_MAX 63

QV_EXPORT intptr_t QV_CALL Driver(Dcb* dcb);
#if !defined(_WIN32)
QV_EXPORT int32_t QV_CALL BindHostRuntime(const HostRuntime* ops);
#endif

#ifdef __cplusplus
}  // extern "C"

// Command 15 hands the trace sink in through the completion field.
inline QvTraceSink QvTraceSinkFromCompletion(QvDcbCompletion completion) {
  return reinterpret_cast<QvTraceSink>(reinterpret_cast<void (*)()>(completion));
}
inline QvDcbCompletion QvCompletionFromTraceSink(QvTraceSink sink) {
  return reinterpret_cast<QvDcbCompletion>(reinterpret_cast<void (*)()>(sink));
}
#endif

// Byte positions of the shared records, checked at compile time.
#ifdef __cplusplus
#define QV_OFFSET_CHECK(type, field, at) static_assert(offsetof(type, field) == (at), #type "." #field)
#define QV_SIZE_CHECK(type, size) static_assert(sizeof(type) == (size), "sizeof " #type)
#if UINTPTR_MAX == 0xFFFFFFFFu
#define QV_PTR_EXTRA 0
#else
#define QV_PTR_EXTRA 4
#endif
QV_OFFSET_CHECK(Dcb, pending, 12);
QV_OFFSET_CHECK(Dcb, cmd, 13);
QV_OFFSET_CHECK(Dcb, channel, 14);
QV_OFFSET_CHECK(Dcb, bufLen, 20);
QV_OFFSET_CHECK(Dcb, buf, 22);
QV_OFFSET_CHECK(Dcb, unitIndex, 26 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, dataType, 28 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, cmdParam, 29 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, utype, 31 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, uaddr, 35 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, ucnt, 39 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, hostError, 41 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, hostErrorExtra, 43 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, driverError, 45 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, timeStamp, 49 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(Dcb, completion, 57 + QV_PTR_EXTRA);
QV_SIZE_CHECK(Dcb, 61 + 2 * QV_PTR_EXTRA);

QV_OFFSET_CHECK(DriverInfo, channelRecordSize, 2);
QV_OFFSET_CHECK(DriverInfo, unitRecordSize, 6);
QV_OFFSET_CHECK(DriverInfo, hostWord10, 10);
QV_OFFSET_CHECK(DriverInfo, hostWord12, 12);
QV_OFFSET_CHECK(DriverInfo, hostWord14, 14);
QV_OFFSET_CHECK(DriverInfo, writeKeepsError, 16);
QV_OFFSET_CHECK(DriverInfo, retryCount, 18);
QV_OFFSET_CHECK(DriverInfo, requestPeriod, 20);
QV_OFFSET_CHECK(DriverInfo, responseTimeout, 22);
QV_OFFSET_CHECK(DriverInfo, noReceiveHandler, 24);
QV_OFFSET_CHECK(DriverInfo, hostWord28, 28);
QV_OFFSET_CHECK(DriverInfo, banner, 32);
QV_OFFSET_CHECK(DriverInfo, name, 96);
QV_OFFSET_CHECK(DriverInfo, statLabels, 128);
QV_SIZE_CHECK(DriverInfo, 208 + 20 * QV_PTR_EXTRA);

QV_OFFSET_CHECK(ChannelOpenParams, channelMemory, 2);
QV_OFFSET_CHECK(ChannelOpenParams, unitMemory, 6 + QV_PTR_EXTRA);
QV_OFFSET_CHECK(ChannelOpenParams, portParam, 10 + 2 * QV_PTR_EXTRA);
QV_OFFSET_CHECK(ChannelOpenParams, portName, 12 + 2 * QV_PTR_EXTRA);

QV_OFFSET_CHECK(DriverStats, dcbRequests, 16);
QV_OFFSET_CHECK(DriverStats, inbufferMax, 20);
QV_OFFSET_CHECK(DriverStats, invalidPackets, 24);
QV_OFFSET_CHECK(DriverStats, packetsReceived, 28);
QV_OFFSET_CHECK(DriverStats, cacheHits, 32);
QV_OFFSET_CHECK(DriverStats, cacheHitRate, 36);
QV_OFFSET_CHECK(DriverStats, sentPackets, 40);
QV_OFFSET_CHECK(DriverStats, resentPackets, 44);
QV_OFFSET_CHECK(DriverStats, eventQueuePolls, 48);
QV_OFFSET_CHECK(DriverStats, answerLater, 52);
QV_OFFSET_CHECK(DriverStats, sendErrors, 56);
QV_OFFSET_CHECK(DriverStats, outstandingDcbs, 60);
QV_OFFSET_CHECK(DriverStats, maxOutstandingDcbs, 64);
QV_OFFSET_CHECK(DriverStats, physReadTime, 68);
QV_OFFSET_CHECK(DriverStats, cacheCleared, 72);
QV_OFFSET_CHECK(DriverStats, badEventData, 76);
QV_OFFSET_CHECK(DriverStats, didntSendPacket, 80);
QV_OFFSET_CHECK(DriverStats, eventQueueNormalise, 84);
QV_OFFSET_CHECK(DriverStats, rejectedPolls, 88);
QV_OFFSET_CHECK(DriverStats, channelStatus, 92);
QV_OFFSET_CHECK(DriverStats, labels, 96);
QV_SIZE_CHECK(DriverStats, 176 + 20 * QV_PTR_EXTRA);
#undef QV_PTR_EXTRA
#endif

#endif
