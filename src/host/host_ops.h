// The operations the driver needs from its host: the service function (timers and the millisecond
// time base) and the runtime library (queue, port, parameter store, real conversion, error report).
// Each has a harmless default while its provider is absent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv::host {

// Service function, installed by command 0 (null removes it).
void SetServiceFunction(QvServiceFunction service);

int16_t TimerCreate(int32_t channel, QvChannelCallback callback);  // -1 without a service function
void TimerStart(int16_t handle, uint32_t ms);
void TimerStop(int16_t handle);
void TimerDelete(int16_t handle);
uint32_t TimeNow();
uint32_t TimeSince(uint32_t earlier);

// Runtime library: a copy of the table the binding hands in. Returns false (and changes nothing)
// while a table is locked in place by an open channel.
bool BindRuntime(const HostRuntime* runtime);
// Locks the bound table in place while channels use it (from the first open to the last close).
void SetRuntimeInUse(bool inUse);
bool RuntimeBound();
const char* LogDirectory();  // "" when none

void ReportUnknownError(Dcb* dcb);
uint32_t ConvertFloat(uint32_t unitValue);
void QueueAppend(void* queue, Dcb* dcb);
Dcb* QueueTakeFirst(void* queue);
bool QueueRemove(void* queue, Dcb* dcb);
Dcb* QueueFirst(void* queue);
Dcb* QueueNext(Dcb* dcb);
int16_t PortOpen(const char* portName, void* portBlock, int16_t* portParam);  // 1 when unbound
int16_t PortSetReceiveHandler(int16_t portHandle, QvChannelCallback handler, int32_t channel);
int16_t PortRead(int16_t portHandle, uint8_t* buffer, int16_t* count);
int16_t PortWrite(int16_t portHandle, const uint8_t* bytes, int16_t length);
int16_t PortInit(void* portBlock);
void PortBreak(int16_t portHandle, int16_t breakMs, int16_t pauseMs);
// Copies the text into out (always terminated, cut to outSize - 1 characters).
void ParamGetString(const char* key, const char* defaultText, char* out, size_t outSize);
int32_t ParamGetInt(const char* key, int32_t defaultValue);

}  // namespace qv::host
