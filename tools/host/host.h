// The native host runtime: it loads nothing of the driver but its public interface (Driver,
// BindHostRuntime and the shared records), and gives the driver timers, ports, queues, a parameter
// store and a trace sink, all on one event-loop thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/trace_summary.h"
#include "event_loop.h"
#include "ports.h"
#include "quorvane/driver_abi.h"

namespace qvhost {

// Sections of an INI file: section name -> key -> value.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
bool ReadIni(const std::string& path, IniSections& sections, std::string& error);

// A host request with its own buffer; done runs when the driver completes it.
struct Request {
  Dcb dcb;  // first: the completion finds the request from the Dcb's address
  uint8_t buffer[512];
  bool finished = false;
  std::function<void(Request&)> done;
  Request();
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  static Host& Current();

  EventLoop& Loop() { return loop_; }

  // Parameter store (section QUORVANE).
  bool LoadIni(const std::string& path, std::string& error);
  void SetParam(const std::string& key, const std::string& value);
  const std::string* Param(const std::string& key) const;

  void ConfigurePort(const std::string& name, const PortSettings& settings);
  // Makes the tap each channel's port gets when the driver opens the channel (a line capture).
  void SetPortTaps(std::function<PortTap(int channel)> makeTap) { makeTap_ = std::move(makeTap); }

  // Trace sink output (null: none), and the directory of the driver's daily log.
  void SetTraceOutput(FILE* out) { traceOut_ = out; }
  void SetLogDirectory(const std::string& directory) { logDirectory_ = directory; }

  // Binds the runtime table, installs the service function and reads the info block.
  bool Attach(std::string& error);
  const DriverInfo* Info() const { return info_; }

  // Opens a channel; returns its number or -1 with the driver's error code.
  int OpenChannel(const std::string& portName, int16_t unitCount, int32_t& driverError);
  int32_t InitChannel(int channel);
  // Binds a unit by its address text ("12", "system"); returns the unit index or -1; the init
  // request stays queued and runs on the line (done is called when it completes).
  int InitUnit(int channel, const std::string& addressText, std::function<void(Request&)> done);
  // Queues a read/write; the Request lives until done has run (the host keeps it).
  Request* Submit(int channel, int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType,
                  int16_t ucnt, const void* data, int16_t length, std::function<void(Request&)> done);
  DriverStats Statistics(int channel);
  void EnableTrace(int channel, uint8_t mode);
  // Stops and closes every channel opened here.
  void CloseAll();

  uint64_t errorReports = 0;
  std::vector<int> channels;

  // Runtime operations (called by the driver through the table).
  Port* PortByHandle(int16_t handle);
  int16_t OpenPort(const char* name, void* portBlock);
  int16_t SetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel);
  intptr_t Service(int32_t code, intptr_t a, intptr_t b);
  void Trace(const char* title, const void* data, uint32_t lengthWord);

 private:
  struct ChannelMemory {
    std::unique_ptr<std::max_align_t[]> record;
    std::unique_ptr<std::max_align_t[]> units;
    std::vector<uint8_t> params;
    std::vector<std::unique_ptr<Request>> unitRequests;
  };
  struct OpenPortEntry {
    std::unique_ptr<Port> port;
    QvChannelCallback handler = nullptr;
    int32_t channel = -1;
  };
  EventLoop loop_;
  std::map<std::string, std::string> params_;
  std::map<std::string, PortSettings> portSettings_;
  std::vector<OpenPortEntry> ports_;
  std::vector<std::unique_ptr<ChannelMemory>> memories_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::string logDirectory_;
  FILE* traceOut_ = nullptr;
  std::function<PortTap(int channel)> makeTap_;
  qvcap::TraceSummaries traceSummaries_;
  const DriverInfo* info_ = nullptr;
  std::string lastString_;
};

}  // namespace qvhost
