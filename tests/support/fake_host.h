// An in-process host for tests: the kit's scripted host (a service function on a virtual clock, the
// queue operations, scripted ports, a parameter store) bound to the driver, with captures of
// traces, message boxes and completions. Deterministic: nothing sleeps and nothing reads the real
// clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_queue.h"
#include "channel_memory.h"
#include "driver_client.h"
#include "hex_text.h"
#include "quorvane/driver_abi.h"
#include "quorvane/driver_codes.h"
#include "scripted_host.h"
#include "trace_record.h"

namespace qvtest {

using Bytes = qvkit::Bytes;
using ByteQueue = qvkit::ByteQueue;
using ChannelMemory = qvkit::ChannelMemory;
using FakePort = qvkit::ScriptedPort;
using FakeTimer = qvkit::VirtualTimer;
using TraceRecord = qvkit::TraceRecord;
using qvkit::FromHex;
using qvkit::Hex;

class FakeHost : public qvkit::ScriptedHost {
 public:
  FakeHost();
  ~FakeHost();

  static FakeHost& Current();

  // Installs the service function through command 0 (done by the constructor).
  void InstallService();
  // Binds the runtime table again, with a log directory ("" for none).
  int32_t Bind(const std::string& logDirectory);

  // Captures.
  std::vector<TraceRecord> traces;
  std::vector<std::pair<std::string, std::string>> messageBoxes;
  std::vector<Dcb*> completions;  // Dcbs whose completion ran (TestCompletion)

  // Channels opened through OpenChannel below; closed by the destructor if still open.
  // Returns the Dcb of the open command (its channel and driverError tell the result).
  Dcb OpenChannel(const std::string& portName, int16_t unitCount = 8);
  std::vector<std::unique_ptr<ChannelMemory>> memories;
  // portParam of the next open-parameter block.
  int16_t nextPortParam = 0;
  // Byte the next channel and unit memory is filled with before it is handed to the driver.
  uint8_t memoryFill = 0;
  std::vector<int> openedChannels;

  // Queue helpers for tests.
  static std::vector<Dcb*> QueueContents(void* queue);

  // A Dcb preset for a channel command, with the recording completion.
  static Dcb MakeDcb(int8_t cmd, int16_t channel = 0);

  // Runs Driver.
  static intptr_t Call(Dcb& dcb);
  // The driver client every test host goes through.
  static const qvkit::DriverClient& Client();

 private:
  void CloseOpenChannels();
};

// Completion that records the Dcb in the current host's completions.
int32_t QV_CALL TestCompletion(Dcb* dcb);

// Channel trace sink (TraceCallback, or command 15's) that records each trace in the current host's
// traces.
void QV_CALL RecordTrace(const char* title, const void* data, uint32_t lengthWord);

// The labels of the completion traces ("DoReply ...") among traces, in order: the text between
// " desc: " and " buf: ". Only those of that Dcb when one is given.
std::vector<std::string> CompletionLabels(const std::vector<TraceRecord>& traces, const Dcb* dcb = nullptr);

}  // namespace qvtest
