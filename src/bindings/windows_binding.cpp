// Windows binding: Driver is exported by quorvane.def; the host runtime operations come from
// CTRegion.dll, imported by ordinal only (ctregion.def), and are bound when the DLL is loaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "host/host_ops.h"
#include "quorvane/driver_abi.h"

extern "C" {
__declspec(dllimport) void QV_CALL CtrReportUnknownError(Dcb* dcb);
__declspec(dllimport) uint32_t QV_CALL CtrConvertFloat(uint32_t unitValue);
__declspec(dllimport) void QV_CALL CtrQueueAppend(void* queue, Dcb* dcb);
__declspec(dllimport) Dcb* QV_CALL CtrQueueTakeFirst(void* queue);
__declspec(dllimport) int32_t QV_CALL CtrQueueRemove(void* queue, Dcb* dcb);
__declspec(dllimport) Dcb* QV_CALL CtrQueueFirst(void* queue);
__declspec(dllimport) Dcb* QV_CALL CtrQueueNext(Dcb* dcb);
__declspec(dllimport) int16_t QV_CALL CtrPortOpen(const char* portName, void* portBlock, int16_t* portParam);
__declspec(dllimport) int16_t QV_CALL
    CtrPortSetReceiveHandler(int16_t portHandle, QvChannelCallback handlerOrNull, int32_t channel, int32_t one);
__declspec(dllimport) int16_t QV_CALL CtrPortRead(int16_t portHandle, uint8_t* buffer, int16_t* count);
__declspec(dllimport) int16_t QV_CALL CtrPortWrite(int16_t portHandle, const uint8_t* bytes, int16_t length);
__declspec(dllimport) int16_t QV_CALL CtrPortInit(void* portBlock);
__declspec(dllimport) void QV_CALL CtrPortBreak(int16_t portHandle, int16_t breakMs, int16_t pauseMs);
__declspec(dllimport) const char* QV_CALL
    CtrParamGetString(const char* section, const char* key, const char* defaultText);
__declspec(dllimport) int32_t QV_CALL CtrParamGetInt(const char* section, const char* key, int32_t defaultValue);
}

namespace {

void BindRegionRuntime() {
  HostRuntime runtime{};
  runtime.ReportUnknownError = CtrReportUnknownError;
  runtime.ConvertFloat = CtrConvertFloat;
  runtime.QueueAppend = CtrQueueAppend;
  runtime.QueueTakeFirst = CtrQueueTakeFirst;
  runtime.QueueRemove = CtrQueueRemove;
  runtime.QueueFirst = CtrQueueFirst;
  runtime.QueueNext = CtrQueueNext;
  runtime.PortOpen = CtrPortOpen;
  runtime.PortSetReceiveHandler = CtrPortSetReceiveHandler;
  runtime.PortRead = CtrPortRead;
  runtime.PortWrite = CtrPortWrite;
  runtime.PortInit = CtrPortInit;
  runtime.PortBreak = CtrPortBreak;
  runtime.ParamGetString = CtrParamGetString;
  runtime.ParamGetInt = CtrParamGetInt;
  // The Windows log file has its fixed place on drive C:.
  runtime.logDirectory = "C:\\";
  qv::host::BindRuntime(&runtime);
}

}  // namespace

// Binding copies a table of addresses and touches no other module, so it is safe under the
// loader lock. No channel can be open yet, so it always takes.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) BindRegionRuntime();
  return TRUE;
}
