#include "host.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "driver_client.h"
#include "quorvane/driver_codes.h"
#include "runtime_table.h"

namespace qvhost {
namespace {

// The driver's calls carry no host pointer, so the entry points below reach the host through this.
// Set by the constructor and cleared by the destructor.
Host* g_host = nullptr;

intptr_t QV_CALL ServiceEntry(int32_t code, intptr_t a, intptr_t b) { return Host::Current().Service(code, a, b); }
void QV_CALL ReportUnknownError(Dcb*) { ++Host::Current().errorReports; }
uint32_t QV_CALL ConvertFloat(uint32_t unitValue) {
  // The unit sends a big-endian IEEE single; assembled most significant byte first it already has
  // the bit pattern of this host's 4-byte real.
  return unitValue;
}
int16_t QV_CALL PortOpen(const char* name, void* portBlock, int16_t*) {
  return Host::Current().OpenPort(name, portBlock);
}
int16_t QV_CALL PortSetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel, int32_t) {
  return Host::Current().SetReceiveHandler(handle, handler, channel);
}
int16_t QV_CALL PortRead(int16_t handle, uint8_t* buffer, int16_t* count) {
  Port* port = Host::Current().PortByHandle(handle);
  if (port == nullptr) {
    *count = 0;
    return 1;
  }
  int got = port->Read(buffer, *count);
  if (got < 0) {
    *count = 0;
    return 2;
  }
  *count = static_cast<int16_t>(got);
  return 0;
}
int16_t QV_CALL PortWrite(int16_t handle, const uint8_t* bytes, int16_t length) {
  LineOutput* output = Host::Current().OutputByHandle(handle);
  return output ? static_cast<int16_t>(output->Write(bytes, length)) : 0;
}
int16_t QV_CALL PortInit(void* portBlock) {
  int16_t handle;
  std::memcpy(&handle, portBlock, sizeof handle);
  return Host::Current().PortByHandle(handle) ? 0 : 1;
}
// The break and the pause run on the loop's timers; the bytes the driver writes next wait for them.
void QV_CALL PortBreak(int16_t handle, int16_t breakMs, int16_t pauseMs) {
  LineOutput* output = Host::Current().OutputByHandle(handle);
  if (output) output->Break(breakMs, pauseMs);
}
const char* QV_CALL ParamGetString(const char*, const char* key, const char* defaultText) {
  const std::string* value = Host::Current().Param(key);
  return value ? value->c_str() : defaultText;
}
int32_t QV_CALL ParamGetInt(const char*, const char* key, int32_t defaultValue) {
  const std::string* value = Host::Current().Param(key);
  if (value == nullptr) return defaultValue;
  try {
    return static_cast<int32_t>(std::stol(*value, nullptr, 10));
  } catch (...) {
    return defaultValue;
  }
}
void QV_CALL TraceSink(const char* title, const void* data, uint32_t lengthWord) {
  Host::Current().Trace(title, data, lengthWord);
}
int32_t QV_CALL RequestCompletion(Dcb* dcb) {
  auto* request = reinterpret_cast<Request*>(dcb);
  if (request->done) request->done(*request);
  request->finished = true;  // only now may the host drop it
  return 0;
}

const qvkit::DriverClient& Client() {
  static const qvkit::DriverClient client(Driver);
  return client;
}

int16_t ChannelNumber(int channel) { return static_cast<int16_t>(channel); }

}  // namespace

Request::Request() {
  std::memset(&dcb, 0, sizeof dcb);
  std::memset(buffer, 0, sizeof buffer);
  // The Dcb points into its own Request, so a Request must stay where it was built. The host holds
  // each by unique_ptr, and growing the list moves only the pointers.
  dcb.buf = buffer;
  dcb.bufLen = sizeof buffer;
  dcb.completion = RequestCompletion;
}

Host::Host() {
  if (g_host != nullptr) throw std::logic_error("one host per process");
  g_host = this;
}

Host::~Host() {
  // The order matters: closing channels calls the driver, which may call back through the runtime
  // table and Host::Current, so both must still work until CloseAll is done.
  CloseAll();
  BindHostRuntime(nullptr);
  g_host = nullptr;
}

Host& Host::Current() {
  if (g_host == nullptr) throw std::logic_error("no host");
  return *g_host;
}

// Takes effect when the port is next opened, either by OpenPort or by a reconnect. The name must
// be spelled exactly as the channel gives it; otherwise the default settings apply.
void Host::ConfigurePort(const std::string& name, const PortSettings& settings) { portSettings_[name] = settings; }

bool Host::Attach(std::string& error) {
  // Writes go ahead of queued reads, as a SCADA host's write priority puts them.
  const HostRuntime runtime =
      qvkit::MakeRuntime({ReportUnknownError, ConvertFloat, ParamGetString, ParamGetInt},
                         {PortOpen, PortSetReceiveHandler, PortRead, PortWrite, PortInit, PortBreak},
                         qvkit::QueueOrder::WritesFirst, logDirectory_.c_str());
  if (BindHostRuntime(&runtime) != 0) {
    error = "the driver refused the runtime table (a channel is open)";
    return false;
  }
  info_ = Client().Attach(ServiceEntry);
  if (info_ == nullptr) {
    error = "the driver gave no information block";
    return false;
  }
  return true;
}

int Host::OpenChannel(const std::string& portName, int16_t unitCount, int32_t& driverError) {
  // The port is opened here first, so that one that cannot be is said once, with its reason, and
  // not also by the driver's message for a port the host would not give it.
  if (!OpenPortAhead(portName)) {
    driverError = kPortNotOpened;
    return -1;
  }
  auto memory = std::make_unique<qvkit::ChannelMemory>(*info_, unitCount, portName);
  const Dcb dcb = Client().OpenChannel(*memory);
  portAhead_.reset();
  driverError = dcb.driverError;
  if (dcb.driverError != 0) return -1;
  memories_[dcb.channel] = std::move(memory);
  channels.push_back(dcb.channel);
  return dcb.channel;
}

int32_t Host::InitChannel(int channel) { return Client().InitChannel(ChannelNumber(channel)); }

int32_t Host::StopUnit(int channel, int16_t unitIndex) { return Client().StopUnit(ChannelNumber(channel), unitIndex); }

int Host::InitUnit(int channel, const std::string& addressText, std::function<void(Request&)> done) {
  auto request = std::make_unique<Request>();
  // The request's buffer holds the parameter block, and the address text after it.
  static_assert(kInitUnitTextAt >= sizeof(QvInitUnitBlock) && kInitUnitTextAt < sizeof(Request::buffer));
  std::memset(request->buffer, 0, sizeof request->buffer);
  auto* block = reinterpret_cast<QvInitUnitBlock*>(request->buffer);
  char* text = reinterpret_cast<char*>(request->buffer + kInitUnitTextAt);
  std::snprintf(text, sizeof request->buffer - kInitUnitTextAt, "%s", addressText.c_str());
  qvkit::PrepareInitUnit(request->dcb, ChannelNumber(channel), *block, text);
  request->done = std::move(done);
  Client().Call(request->dcb);
  int index = request->dcb.driverError == 0 || !request->finished ? request->dcb.unitIndex : -1;
  if (request->finished && request->dcb.driverError != 0) index = -1;
  requests_.push_back(std::move(request));
  return index;
}

// Requests the driver has handed back are no longer needed. A short list is swept at every request;
// a long one once it has grown to twice what the last sweep kept, so a host with many requests in
// flight does not walk them all at every request.
void Host::DropHandedBackRequests() {
  if (requests_.size() >= kFirstRequestSweep && requests_.size() < sweepRequestsAt_) return;
  std::erase_if(requests_, [](const std::unique_ptr<Request>& r) { return r->finished && r->dcb.pending == 0; });
  sweepRequestsAt_ = std::max(kFirstRequestSweep, 2 * requests_.size());
}

Request* Host::Submit(int channel, int8_t cmd, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType,
                      int16_t ucnt, const void* data, int16_t length, std::function<void(Request&)> done) {
  DropHandedBackRequests();
  auto request = std::make_unique<Request>();
  Dcb& dcb = request->dcb;
  dcb.cmd = cmd;
  dcb.channel = static_cast<int16_t>(channel);
  qvkit::PrepareRequest(dcb, {unitIndex, utype, uaddr, dataType}, request->buffer, sizeof request->buffer);
  dcb.ucnt = ucnt;
  if (data != nullptr && length > 0) {
    std::memcpy(request->buffer, data, std::min<size_t>(static_cast<size_t>(length), sizeof request->buffer - 1));
  }
  request->done = std::move(done);
  Request* raw = request.get();
  requests_.push_back(std::move(request));
  Client().Call(raw->dcb);
  return raw;
}

DriverStats Host::Statistics(int channel) { return Client().Statistics(ChannelNumber(channel), 0); }

void Host::EnableTrace(int channel, uint8_t mode) { Client().SetTrace(ChannelNumber(channel), mode, TraceSink); }

void Host::CloseAll() {
  for (int channel : channels) {
    Client().StopChannel(ChannelNumber(channel));
    Client().CloseChannel(ChannelNumber(channel));
  }
  channels.clear();
  for (OpenPortEntry& entry : ports_) {
    if (entry.port && entry.port->Fd() >= 0) loop_.Unwatch(entry.port->Fd());
    if (entry.reconnectTimer >= 0) loop_.DeleteTimer(entry.reconnectTimer);
    if (entry.connectTimer >= 0) loop_.DeleteTimer(entry.connectTimer);
  }
  ports_.clear();
  deviceOwners_.clear();
  channelPorts_.clear();
  if (supervisionTimer_ >= 0) loop_.DeleteTimer(supervisionTimer_);
  supervisionTimer_ = -1;
}

void Host::CloseChannel(int channel) {
  const auto listed = std::find(channels.begin(), channels.end(), channel);
  if (listed == channels.end()) return;
  Client().StopChannel(ChannelNumber(channel));
  Client().CloseChannel(ChannelNumber(channel));
  channels.erase(listed);
  memories_.erase(channel);
  // The port's handle stays, empty: handles are places in ports_. Its device is free again.
  for (size_t handle = 0; handle < ports_.size(); ++handle) {
    OpenPortEntry& entry = ports_[handle];
    if (entry.channel != channel || !entry.port) continue;
    if (entry.port->Fd() >= 0) loop_.Unwatch(entry.port->Fd());
    if (entry.reconnectTimer >= 0) loop_.DeleteTimer(entry.reconnectTimer);
    if (entry.connectTimer >= 0) loop_.DeleteTimer(entry.connectTimer);
    for (auto owner = deviceOwners_.begin(); owner != deviceOwners_.end();) {
      owner = static_cast<size_t>(owner->second) == handle ? deviceOwners_.erase(owner) : std::next(owner);
    }
    entry.output.reset();  // before its port, which it may still reach
    entry = OpenPortEntry{};
  }
  channelPorts_.erase(channel);
}

Port* Host::PortByHandle(int16_t handle) {
  // A handle is an index into ports_, so one kept from before CloseAll gives null until a new port
  // takes its place.
  if (handle < 0 || handle >= static_cast<int16_t>(ports_.size())) return nullptr;
  return ports_[handle].port.get();
}

LineOutput* Host::OutputByHandle(int16_t handle) {
  if (handle < 0 || handle >= static_cast<int16_t>(ports_.size())) return nullptr;
  return ports_[handle].output.get();
}

// Found by the keys of the device a name reaches, so that a site of many lines opens in linear time.
const Host::OpenPortEntry* Host::PortInUse(const std::string& name) const {
  for (const std::string& key : DeviceKeys(name)) {
    const auto owner = deviceOwners_.find(key);
    if (owner != deviceOwners_.end() && ports_[static_cast<size_t>(owner->second)].port) {
      return &ports_[static_cast<size_t>(owner->second)];
    }
  }
  return nullptr;
}

// While a channel's line holds its bytes behind a break, the channel's timers count from when they
// go out, as they would if the break had been spent inside the driver's call.
uint32_t Host::HeldOutputMs(int32_t channel) const {
  const OpenPortEntry* entry = EntryOfChannel(channel);
  if (entry == nullptr || !entry->output || !entry->output->Holding()) return 0;
  return static_cast<uint32_t>(entry->output->ReleaseAtMs() - loop_.NowMs());
}

// The driver's timers and the tag layer ask for a channel's port at every exchange, so the first
// port bound to each channel is remembered; a remembered port bound to another channel since is
// looked up again.
const Host::OpenPortEntry* Host::EntryOfChannel(int32_t channel) const {
  const auto known = channelPorts_.find(channel);
  if (known != channelPorts_.end() && ports_[known->second].channel == channel) return &ports_[known->second];
  for (size_t handle = 0; handle < ports_.size(); ++handle) {
    if (ports_[handle].channel != channel) continue;
    channelPorts_[channel] = handle;
    return &ports_[handle];
  }
  return nullptr;
}

bool Host::OpenPortAhead(const std::string& name) {
  // The reason is kept for the caller of OpenChannel, which says it once.
  lastOpenError_.clear();
  portAhead_.reset();
  if (const OpenPortEntry* open = PortInUse(name)) {
    lastOpenError_ = name + " is already open as " + open->port->Name();
    return false;
  }
  PortSettings settings;
  auto found = portSettings_.find(name);
  if (found != portSettings_.end()) settings = found->second;
  auto port = std::make_unique<Port>();
  std::string error;
  if (!port->Open(name, settings, error)) {
    lastOpenError_ = error;
    return false;
  }
  portAhead_ = std::move(port);
  return true;
}

int16_t Host::OpenPort(const char* name, void* portBlock) {
  // The port OpenChannel opened ahead of the driver; any other name is opened now.
  if (portAhead_ == nullptr || portAhead_->Name() != name) {
    if (!OpenPortAhead(name)) return kPortNotOpened;
  }
  std::unique_ptr<Port> port = std::move(portAhead_);
  PortSettings settings;
  auto found = portSettings_.find(name);
  if (found != portSettings_.end()) settings = found->second;
  int16_t handle = static_cast<int16_t>(ports_.size());
  uint32_t speed = port->IsTcp() ? settings.baud : port->Baud();
  std::memcpy(portBlock, &handle, sizeof handle);
  std::memcpy(static_cast<uint8_t*>(portBlock) + QV_PORT_BLOCK_SPEED_OFFSET, &speed, sizeof speed);
  auto output = std::make_unique<LineOutput>(loop_, *port);
  const bool connecting = port->Connecting();
  for (const std::string& key : DeviceKeys(name)) deviceOwners_.emplace(key, handle);
  ports_.push_back(OpenPortEntry{std::move(port), std::move(output), nullptr, -1});
  ports_.back().openedMs = loop_.NowMs();
  if (connecting) WatchConnect(handle);
  return 0;
}

int16_t Host::SetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel) {
  Port* port = PortByHandle(handle);
  if (port == nullptr) return 1;
  OpenPortEntry& entry = ports_[handle];
  if (handler == nullptr) {
    if (port->Fd() >= 0 && !port->Connecting()) loop_.Unwatch(port->Fd());
    entry.handler = nullptr;
    return 0;
  }
  entry.handler = handler;
  entry.channel = channel;
  if (makeTap_) port->SetTap(makeTap_(channel));
  WatchPort(handle);
  if (supervisionTimer_ < 0) {
    supervisionTimer_ = loop_.CreateTimer([this] {
      Supervise();
      loop_.StartTimer(supervisionTimer_, kSupervisionMs);
    });
    loop_.StartTimer(supervisionTimer_, kSupervisionMs);
  }
  return 0;
}

// The meaning of a and b depends on the code: a is the channel when a timer is created and the
// timer handle in the other timer calls. An unknown code returns 0.
intptr_t Host::Service(int32_t code, intptr_t a, intptr_t b) {
  switch (code) {
    case QV_SERVICE_TIMER_CREATE: {
      auto callback = reinterpret_cast<QvChannelCallback>(reinterpret_cast<void (*)()>(b));
      int32_t channel = static_cast<int32_t>(a);
      const int handle = loop_.CreateTimer([callback, channel] { callback(channel); });
      if (handle >= static_cast<int>(timerChannels_.size())) {
        // Indexed by timer handle. The host's own timers take handles from the same loop, so the
        // gaps they leave are filled with -1.
        timerChannels_.resize(static_cast<size_t>(handle) + 1, -1);
      }
      timerChannels_[static_cast<size_t>(handle)] = channel;
      return handle;
    }
    case QV_SERVICE_TIMER_START: {
      const int handle = static_cast<int>(a);
      uint32_t ms = static_cast<uint32_t>(b);
      if (handle >= 0 && handle < static_cast<int>(timerChannels_.size())) {
        // If the driver asks for 200 ms while the line holds its bytes for another 300, the timer
        // runs 500 ms, so a response timeout does not use up its time before the request has gone
        // out.
        ms += HeldOutputMs(timerChannels_[static_cast<size_t>(handle)]);
      }
      loop_.StartTimer(handle, ms);
      return 0;
    }
    case QV_SERVICE_TIMER_STOP:
      loop_.StopTimer(static_cast<int>(a));
      return 0;
    case QV_SERVICE_TIMER_DELETE:
      loop_.DeleteTimer(static_cast<int>(a));
      return 0;
    case QV_SERVICE_TIME_NOW:
      // Cut to 32 bits, so the value wraps to 0 after about 49.7 days.
      return static_cast<intptr_t>(static_cast<uint32_t>(loop_.NowMs()));
    case QV_SERVICE_TIME_SINCE:
      // Unsigned subtraction stays right across the wrap: with now at 5 and b at 0xFFFFFFFB the
      // result is 10.
      return static_cast<intptr_t>(
          static_cast<uint32_t>(static_cast<uint32_t>(loop_.NowMs()) - static_cast<uint32_t>(b)));
    default:
      return 0;
  }
}

void Host::Trace(const char* title, const void* data, uint32_t lengthWord) {
  if (traceOut_ == nullptr) return;
  const uint32_t length = lengthWord & 0x3FFF;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Wall-clock time of day (local, to the millisecond), then milliseconds since the host started.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::fprintf(traceOut_, "%02d:%02d:%02d.%03d %8llu %s", local.tm_hour, local.tm_min, local.tm_sec, millis,
               static_cast<unsigned long long>(loop_.NowMs()), title);
  // Packet traces carry raw bytes (or a hex text already); Dcb traces carry text.
  bool printable = true;
  for (uint32_t i = 0; i < length && printable; ++i) printable = bytes[i] >= 0x20 && bytes[i] < 0x7F;
  if (printable) {
    std::fprintf(traceOut_, " %.*s", static_cast<int>(length), static_cast<const char*>(data));
  } else {
    std::fputc(':', traceOut_);
    for (uint32_t i = 0; i < length; ++i) std::fprintf(traceOut_, " %02X", bytes[i]);
  }
  // Packets end with their decoded summary.
  const std::string summary = describeTrace_ ? describeTrace_(title, bytes, length) : std::string();
  if (!summary.empty()) std::fprintf(traceOut_, " | %s", summary.c_str());
  std::fputc('\n', traceOut_);
  std::fflush(traceOut_);
}

}  // namespace qvhost
