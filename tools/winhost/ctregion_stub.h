// The project's stand-in for the host runtime library CTRegion.dll: the host kit's scripted host
// behind the fifteen ordinals Quorvane.dll imports, and the control functions a test host scripts
// and inspects it with. Besides the runtime it offers what the host itself would: the service
// function (timers on a virtual clock, the millisecond time base).
//
// The state is the kit's (qvkit::ScriptedHost): a test host reads its fields and sets the plain
// ones (a port's statuses, failTimerCreateAt) in place, and changes everything else through the
// functions here, so that every call of the kit's code runs inside the DLL.
#ifndef QUORVANE_CTREGION_STUB_H
#define QUORVANE_CTREGION_STUB_H

#include <stdint.h>

#include "quorvane/driver_abi.h"
#include "scripted_host.h"

#if defined(QV_CTREGION_STUB_BUILD)
#define QV_STUB_API __declspec(dllexport)
#else
#define QV_STUB_API __declspec(dllimport)
#endif

using StubPort = qvkit::ScriptedPort;

extern "C" {

// Called after every port write with the bytes the port took.
typedef void (*StubWriteListener)(void* context, int16_t portHandle, const uint8_t* bytes, int32_t length);

// Everything back to its start: clock at 1000 ms, no timers, ports, parameters or captures.
QV_STUB_API void StubReset(void);
QV_STUB_API qvkit::ScriptedHost* StubHost(void);

// The host service function, for command 0.
QV_STUB_API intptr_t QV_CALL StubService(int32_t code, intptr_t a, intptr_t b);
// Moves the virtual clock on, firing due timers and scheduled deliveries in the order of their due
// time (a delivery before a timer due at the same moment).
QV_STUB_API void StubAdvance(uint32_t ms);

// The port of that name, created on first use (null for no name).
QV_STUB_API StubPort* StubPortNamed(const char* name);
QV_STUB_API StubPort* StubPortByHandle(int16_t handle);
QV_STUB_API void StubSetWriteListener(int16_t portHandle, StubWriteListener listener, void* context);
// Queues bytes on the port and calls its receive handler, if one is installed.
QV_STUB_API void StubDeliver(int16_t portHandle, const uint8_t* bytes, int32_t length);
// The same once the virtual clock has advanced ms from now.
QV_STUB_API void StubDeliverAfter(int16_t portHandle, const uint8_t* bytes, int32_t length, uint32_t ms);
// Bytes of write i of the port (null when there is none); *length receives their count.
QV_STUB_API const uint8_t* StubWrittenBytes(int16_t portHandle, int32_t index, int32_t* length);

// A key of section "QUORVANE"; setting it again, as a number or a text, replaces it.
QV_STUB_API void StubSetInt(const char* key, int32_t value);
QV_STUB_API void StubSetText(const char* key, const char* text);
// 1 when the key was read at least once since the reset.
QV_STUB_API int32_t StubKeyWasRead(const char* key);

}  // extern "C"

#endif
