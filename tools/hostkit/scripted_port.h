// Ports scripted by name for an in-process host: what each open, read, write, init and break
// answers is set beforehand, every write is recorded, and a write listener (a unit simulator, for
// example) sees the bytes each write put on the line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "byte_queue.h"
#include "quorvane/driver_abi.h"

namespace qvkit {

struct ScriptedPort {
  std::string name;
  int16_t handle = 0;
  uint32_t lineSpeed = 9600;  // written into the port block at open
  int16_t openStatus = 0;
  int16_t portParamSeenValue = 0;    // *portParam as PortOpen found it
  int16_t* portParamSeen = nullptr;  // the address PortOpen was handed
  int16_t portParamAnswer = 0;       // written there by PortOpen when non-zero
  int16_t initStatus = 0;
  int16_t readStatus = 0;     // returned by the next reads while non-zero
  int16_t handlerStatus = 0;  // returned by PortSetReceiveHandler when it installs
  int shortWriteBy = 0;       // the port takes this many bytes less than offered
  size_t readChunk = 0;       // at most this many bytes per read (0: as many as fit)
  std::vector<Bytes> writes;  // every PortWrite, as offered (while recordWrites is set)
  bool recordWrites = true;
  std::vector<std::pair<int16_t, int16_t>> breaks;  // PortBreak arguments
  ByteQueue incoming;
  QvChannelCallback handler = nullptr;
  int32_t handlerChannel = -1;
  int handlerInstalls = 0;
  int handlerRemovals = 0;
  int opens = 0;
  int inits = 0;
  int reads = 0;
  // Called after every write with the bytes the port took (the simulator hooks in here).
  std::function<void(ScriptedPort&, const Bytes&)> onWrite;
  Bytes written;  // what onWrite is handed, kept from write to write
};

class ScriptedPorts {
 public:
  // The port of that name, created on first use; handles count from 1.
  ScriptedPort& Port(const std::string& name);
  ScriptedPort* PortByHandle(int16_t handle);
  // Queues bytes on the port and calls its receive handler, if one is installed.
  void Deliver(const std::string& portName, const Bytes& bytes);

  // The runtime's port operations.
  int16_t PortOpen(const char* portName, void* portBlock, int16_t* portParam);
  int16_t PortSetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel);
  int16_t PortRead(int16_t handle, uint8_t* buffer, int16_t* count);
  int16_t PortWrite(int16_t handle, const uint8_t* bytes, int16_t length);
  int16_t PortInit(void* portBlock);
  void PortBreak(int16_t handle, int16_t breakMs, int16_t pauseMs);

  std::map<std::string, ScriptedPort> ports;
};

}  // namespace qvkit
