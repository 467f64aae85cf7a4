// The stub CTRegion.dll: the exports in the order of ctregion.def, each handed to the kit.
#include "ctregion_stub.h"

namespace {

qvkit::ScriptedHost& Host() {
  static qvkit::ScriptedHost host;
  return host;
}

// The table's operations reach the host the stub made.
const HostRuntime& Runtime() {
  static const HostRuntime runtime = (Host(), qvkit::ScriptedHost::Runtime(""));
  return runtime;
}

qvkit::Bytes BytesOf(const uint8_t* bytes, int32_t length) {
  return length > 0 ? qvkit::Bytes(bytes, bytes + length) : qvkit::Bytes{};
}

}  // namespace

extern "C" {

// The runtime operations, exported by ordinal only through ctregion.def.

void QV_CALL CtrReportUnknownError(Dcb* dcb) { Runtime().ReportUnknownError(dcb); }
uint32_t QV_CALL CtrConvertFloat(uint32_t unitValue) { return Runtime().ConvertFloat(unitValue); }
void QV_CALL CtrQueueAppend(void* queue, Dcb* dcb) { Runtime().QueueAppend(queue, dcb); }
Dcb* QV_CALL CtrQueueTakeFirst(void* queue) { return Runtime().QueueTakeFirst(queue); }
int32_t QV_CALL CtrQueueRemove(void* queue, Dcb* dcb) { return Runtime().QueueRemove(queue, dcb); }
Dcb* QV_CALL CtrQueueFirst(void* queue) { return Runtime().QueueFirst(queue); }
Dcb* QV_CALL CtrQueueNext(Dcb* dcb) { return Runtime().QueueNext(dcb); }
int16_t QV_CALL CtrPortOpen(const char* portName, void* portBlock, int16_t* portParam) {
  return Runtime().PortOpen(portName, portBlock, portParam);
}
int16_t QV_CALL CtrPortSetReceiveHandler(int16_t portHandle, QvChannelCallback handler, int32_t channel, int32_t one) {
  return Runtime().PortSetReceiveHandler(portHandle, handler, channel, one);
}
int16_t QV_CALL CtrPortRead(int16_t portHandle, uint8_t* buffer, int16_t* count) {
  return Runtime().PortRead(portHandle, buffer, count);
}
int16_t QV_CALL CtrPortWrite(int16_t portHandle, const uint8_t* bytes, int16_t length) {
  return Runtime().PortWrite(portHandle, bytes, length);
}
int16_t QV_CALL CtrPortInit(void* portBlock) { return Runtime().PortInit(portBlock); }
void QV_CALL CtrPortBreak(int16_t portHandle, int16_t breakMs, int16_t pauseMs) {
  Runtime().PortBreak(portHandle, breakMs, pauseMs);
}
// The text stays valid until the key is set again or the stub is reset.
const char* QV_CALL CtrParamGetString(const char* section, const char* key, const char* defaultText) {
  return Runtime().ParamGetString(section, key, defaultText);
}
int32_t QV_CALL CtrParamGetInt(const char* section, const char* key, int32_t defaultValue) {
  return Runtime().ParamGetInt(section, key, defaultValue);
}

// The control side.

void StubReset(void) { Host().Reset(); }

qvkit::ScriptedHost* StubHost(void) { return &Host(); }

intptr_t QV_CALL StubService(int32_t code, intptr_t a, intptr_t b) { return Host().Service(code, a, b); }

void StubAdvance(uint32_t ms) { Host().Advance(ms); }

StubPort* StubPortNamed(const char* name) { return name == nullptr ? nullptr : &Host().Port(name); }

StubPort* StubPortByHandle(int16_t handle) { return Host().PortByHandle(handle); }

void StubSetWriteListener(int16_t portHandle, StubWriteListener listener, void* context) {
  StubPort* port = StubPortByHandle(portHandle);
  if (port == nullptr) return;
  port->onWrite = nullptr;
  if (listener == nullptr) return;
  port->onWrite = [listener, context](StubPort& written, const qvkit::Bytes& bytes) {
    listener(context, written.handle, bytes.data(), static_cast<int32_t>(bytes.size()));
  };
}

void StubDeliver(int16_t portHandle, const uint8_t* bytes, int32_t length) {
  if (StubPort* port = StubPortByHandle(portHandle)) Host().Deliver(port->name, BytesOf(bytes, length));
}

void StubDeliverAfter(int16_t portHandle, const uint8_t* bytes, int32_t length, uint32_t ms) {
  if (StubPort* port = StubPortByHandle(portHandle)) Host().DeliverAfter(port->name, BytesOf(bytes, length), ms);
}

const uint8_t* StubWrittenBytes(int16_t portHandle, int32_t index, int32_t* length) {
  *length = 0;
  const StubPort* port = StubPortByHandle(portHandle);
  if (!port || index < 0 || static_cast<size_t>(index) >= port->writes.size()) return nullptr;
  const qvkit::Bytes& write = port->writes[static_cast<size_t>(index)];
  *length = static_cast<int32_t>(write.size());
  return write.data();
}

void StubSetInt(const char* key, int32_t value) {
  Host().strings.erase(key);
  Host().ints[key] = value;
}

void StubSetText(const char* key, const char* text) {
  Host().ints.erase(key);
  Host().strings[key] = text ? text : "";
}

int32_t StubKeyWasRead(const char* key) { return Host().KeyWasRead(key) ? 1 : 0; }

}  // extern "C"
