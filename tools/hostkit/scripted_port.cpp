/*
 * Plays the port side of the runtime from answers set beforehand in each ScriptedPort. PortOpen
 * finds or creates a port by name and writes its handle into the port block; the later calls look
 * the port up by that handle. Input goes through the port's incoming queue, filled by Deliver and
 * emptied by PortRead, and output is recorded and passed to onWrite.
 */
#include "scripted_port.h"

#include <algorithm>
#include <cstring>

namespace qvkit {

ScriptedPort& ScriptedPorts::Port(const std::string& name) {
  auto found = ports.find(name);
  if (found != ports.end()) return found->second;
  ScriptedPort& port = ports[name];
  port.name = name;
  // The new entry already counts in size(), which makes the first handle 1.
  port.handle = static_cast<int16_t>(ports.size());
  return port;
}

ScriptedPort* ScriptedPorts::PortByHandle(int16_t handle) {
  for (auto& [name, port] : ports) {
    if (port.handle == handle) return &port;
  }
  return nullptr;
}

void ScriptedPorts::Deliver(const std::string& portName, const Bytes& bytes) {
  ScriptedPort& port = Port(portName);
  // Queued before the handler runs, so that the handler can read the bytes at once.
  port.incoming.Append(bytes.data(), bytes.size());
  if (port.handler) port.handler(port.handlerChannel);
}

int16_t ScriptedPorts::PortOpen(const char* portName, void* portBlock, int16_t* portParam) {
  if (portName == nullptr) return 1;
  ScriptedPort& port = Port(portName);
  ++port.opens;
  port.portParamSeen = portParam;
  if (portParam != nullptr) {
    port.portParamSeenValue = *portParam;
    if (port.portParamAnswer != 0) *portParam = port.portParamAnswer;
  }
  // A failing open has still been counted and had its portParam answered, but leaves the port
  // block untouched.
  if (port.openStatus != 0) return port.openStatus;
  std::memcpy(portBlock, &port.handle, sizeof port.handle);
  std::memcpy(static_cast<uint8_t*>(portBlock) + QV_PORT_BLOCK_SPEED_OFFSET, &port.lineSpeed, sizeof port.lineSpeed);
  return 0;
}

int16_t ScriptedPorts::PortSetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel) {
  ScriptedPort* port = PortByHandle(handle);
  if (!port) return 1;
  // Removal comes before the handlerStatus check, so a scripted install failure does not keep a
  // handler from being removed.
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

int16_t ScriptedPorts::PortRead(int16_t handle, uint8_t* buffer, int16_t* count) {
  ScriptedPort* port = PortByHandle(handle);
  if (!port) {
    *count = 0;
    return 1;
  }
  ++port->reads;
  if (port->readStatus != 0) {
    *count = 0;
    return port->readStatus;
  }
  size_t room = *count < 0 ? 0 : static_cast<size_t>(*count);
  // With *count 64 and readChunk 10, one read yields at most 10 bytes and the rest wait for later
  // reads.
  if (port->readChunk) room = std::min(room, port->readChunk);
  *count = static_cast<int16_t>(port->incoming.Take(buffer, room));
  return 0;
}

int16_t ScriptedPorts::PortWrite(int16_t handle, const uint8_t* bytes, int16_t length) {
  ScriptedPort* port = PortByHandle(handle);
  if (!port || length < 0) return 0;
  if (port->recordWrites) port->writes.emplace_back(bytes, bytes + length);
  // Of 8 bytes offered with shortWriteBy 3, the listener sees 5 and 5 is returned, while the
  // recorded write keeps all 8.
  const int taken = std::max(0, length - port->shortWriteBy);
  if (port->onWrite) {
    port->written.assign(bytes, bytes + taken);
    port->onWrite(*port, port->written);
  }
  return static_cast<int16_t>(taken);
}

int16_t ScriptedPorts::PortInit(void* portBlock) {
  int16_t handle;
  std::memcpy(&handle, portBlock, sizeof handle);
  ScriptedPort* port = PortByHandle(handle);
  if (!port) return 1;
  ++port->inits;
  return port->initStatus;
}

void ScriptedPorts::PortBreak(int16_t handle, int16_t breakMs, int16_t pauseMs) {
  ScriptedPort* port = PortByHandle(handle);
  if (port) port->breaks.emplace_back(breakMs, pauseMs);
}

}  // namespace qvkit
