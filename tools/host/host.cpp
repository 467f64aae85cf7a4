#include "host.h"

#include <arpa/inet.h>
#include <ini.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "driver_client.h"
#include "quorvane/driver_codes.h"
#include "quorvane/driver_keys.h"
#include "runtime_table.h"

namespace qvhost {
namespace {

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
  dcb.buf = buffer;
  dcb.bufLen = sizeof buffer;
  dcb.completion = RequestCompletion;
}

Host::Host() {
  if (g_host != nullptr) throw std::logic_error("one host per process");
  g_host = this;
}

Host::~Host() {
  CloseAll();
  BindHostRuntime(nullptr);
  g_host = nullptr;
}

Host& Host::Current() {
  if (g_host == nullptr) throw std::logic_error("no host");
  return *g_host;
}

namespace {

// The driver's keys, their ranges (the values the driver reads without cutting them or reading them
// as something else; flags take any number, not 0 being on) and the text keys: the driver's own
// table (quorvane/driver_keys.h).

// A decimal integer, as ParamGetInt reads it, and nothing after it.
bool ParseDecimal(const std::string& text, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

// "HH:MM:SS" or "HH:MM", a time of day.
bool IsTimeOfDay(const std::string& text) {
  unsigned hours = 0, minutes = 0, seconds = 0;
  char extra = 0;
  const int three = std::sscanf(text.c_str(), "%2u:%2u:%2u%c", &hours, &minutes, &seconds, &extra);
  if (three == 3) return hours < 24 && minutes < 60 && seconds < 60;
  const int two = std::sscanf(text.c_str(), "%2u:%2u%c", &hours, &minutes, &extra);
  return two == 2 && hours < 24 && minutes < 60;
}

bool CheckDriverKey(const std::string& path, const std::string& key, const IniValue& value, std::string& error) {
  const std::string where = path + ":" + std::to_string(value.line) + ": " + key + " = '" + value.text + "' ";
  if (strcasecmp(key.c_str(), "GlobalRTCSet") == 0 && !IsTimeOfDay(value.text)) {
    error = where + "is not a time of day HH:MM:SS or HH:MM";
    return false;
  }
  // The program port listens on this address; one it cannot listen on would be said only in the
  // driver's log, which is off by default.
  in_addr address{};
  if (strcasecmp(key.c_str(), "ProgramPortAddress") == 0 &&
      (value.text.size() > QV_PROGRAM_PORT_ADDRESS_MAX || inet_pton(AF_INET, value.text.c_str(), &address) != 1)) {
    error = where + "is not an IPv4 address such as 127.0.0.1";
    return false;
  }
  for (const QvDriverIntKey& known : kQvDriverIntKeys) {
    if (strcasecmp(known.name, key.c_str()) != 0) continue;
    long number = 0;
    if (ParseDecimal(value.text, number) && number >= known.low && number <= known.high) return true;
    error = where + "is not a number from " + std::to_string(known.low) + " to " + std::to_string(known.high);
    return false;
  }
  return true;
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Feeds the INI library one line at a time, counting lines, and stops at a line it could not
// take whole.
struct IniLines {
  FILE* file = nullptr;
  IniSections* sections = nullptr;
  std::vector<IniSectionRun>* runs = nullptr;
  std::string runSection;  // the section of the latest key
  int headerLine = 0;      // the line of the latest section header
  int line = 0;
  int overlongLine = 0;
  int longestLine = 0;
  // What the lines look like, seen before the library takes them: an indented line under a key is
  // the library's continuation of that key's value, which replaces the value unseen; it is refused.
  bool afterKey = false;  // the latest line that was not blank or a comment held a key
  int keyLine = 0;
  std::string keyName;
  int continuationLine = 0;
  int badLine = 0;  // the first line that is not INI, and why
  std::string badReason;
  // The library keeps a section's name to a length of its own: a longer one, cut, would be read as
  // another section's. The name as written, to compare with what the library gives.
  std::string headerName;
  int cutSectionLine = 0;
  size_t cutSectionKept = 0;
};

// Sorts one line (without its line end) as the library will take it, noting what it refuses.
bool NoteIniLine(IniLines& lines, const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos || text[first] == ';' || text[first] == '#') return true;
  if (first > 0 && lines.afterKey) {
    lines.continuationLine = lines.line;
    return false;
  }
  const std::string shown = text.substr(first);
  const auto refuse = [&lines](const std::string& reason) {
    if (lines.badLine == 0) {
      lines.badLine = lines.line;
      lines.badReason = reason;
    }
  };
  lines.afterKey = false;
  if (text[first] == '[') {
    const size_t close = text.find(']', first);
    if (close == std::string::npos) refuse("'" + shown + "' has no closing ']'");
    lines.headerName = close == std::string::npos ? "" : text.substr(first + 1, close - first - 1);
    return true;
  }
  const size_t separator = text.find_first_of("=:", first);
  if (separator == std::string::npos) {
    refuse("'" + shown + "' is not KEY = VALUE, a [SECTION] header or a comment");
    return true;
  }
  lines.afterKey = true;
  lines.keyLine = lines.line;
  const size_t keyEnd = text.find_last_not_of(" \t", separator == 0 ? 0 : separator - 1);
  lines.keyName = separator == first ? "" : text.substr(first, keyEnd + 1 - first);
  return true;
}

char* ReadIniLine(char* buffer, int room, void* stream) {
  auto* lines = static_cast<IniLines*>(stream);
  // Room for the line, a carriage return, the line feed and the terminator.
  const size_t longest = room > 3 ? static_cast<size_t>(room - 3) : 0;
  std::string text;
  size_t length = 0;
  int last = 0;
  bool any = false;
  for (int c = std::fgetc(lines->file); c != EOF; c = std::fgetc(lines->file)) {
    any = true;
    if (c == '\n') break;
    if (text.size() <= longest) text.push_back(static_cast<char>(c));
    ++length;
    last = c;
  }
  if (!any) return nullptr;
  ++lines->line;
  if (last == '\r') --length;
  if (length > longest) {
    lines->overlongLine = lines->line;
    lines->longestLine = static_cast<int>(longest);
    return nullptr;
  }
  text.resize(length);  // without the carriage return
  if (!NoteIniLine(*lines, text)) return nullptr;
  const size_t first = text.find_first_not_of(" \t");
  if (first != std::string::npos && text[first] == '[') lines->headerLine = lines->line;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\n';
  buffer[text.size() + 1] = '\0';
  return buffer;
}

}  // namespace

bool Host::LoadIni(const std::string& path, std::string& error) {
  std::map<std::string, std::string> keys;
  if (!ReadKeys(path, keys, error)) return false;
  for (const auto& [key, value] : keys) params_[key] = value;
  return true;
}

bool Host::ReadKeys(const std::string& path, std::map<std::string, std::string>& keys, std::string& error) {
  IniSections sections;
  if (!ReadIni(path, sections, error)) return false;
  for (const auto& [section, values] : sections) {
    if (strcasecmp(section.c_str(), "QUORVANE") != 0) continue;
    for (const auto& [key, value] : values) {
      if (!CheckDriverKey(path, key, value, error)) return false;
    }
  }
  // A key written twice in different cases: the value on the later line wins.
  std::map<std::string, IniValue> latest;
  for (const auto& [section, values] : sections) {
    if (strcasecmp(section.c_str(), "QUORVANE") != 0) continue;
    for (const auto& [key, value] : values) {
      IniValue& kept = latest[LowerCase(key)];
      if (value.line >= kept.line) kept = value;
    }
  }
  for (const auto& [key, value] : latest) keys[key] = value.text;
  return true;
}

std::vector<std::string> DriverKeyNames() {
  std::vector<std::string> names;
  for (const QvDriverIntKey& known : kQvDriverIntKeys) names.push_back(known.name);
  for (const QvDriverTextKey& known : kQvDriverTextKeys) names.push_back(known.name);
  return names;
}

bool ReadIni(const std::string& path, IniSections& sections, std::string& error, std::vector<IniSectionRun>* runs) {
  IniLines lines;
  lines.file = std::fopen(path.c_str(), "r");
  if (lines.file == nullptr) {
    error = "cannot read " + path;
    return false;
  }
  lines.sections = &sections;
  lines.runs = runs;
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    auto* read = static_cast<IniLines*>(user);
    if (read->runs != nullptr &&
        (read->runs->empty() || read->runSection != section || read->runs->back().line != read->headerLine)) {
      read->runs->push_back(IniSectionRun{section, read->headerLine});
      read->runSection = section;
    }
    if (read->cutSectionLine == 0 && read->headerName != section && read->headerName.rfind(section, 0) == 0) {
      read->cutSectionLine = read->headerLine;
      read->cutSectionKept = std::strlen(section);
    }
    std::map<std::string, IniValue>& keys = (*read->sections)[section];
    IniValue entry{value, read->line, name};
    for (const auto& [key, earlier] : keys) {
      if (strcasecmp(key.c_str(), name) == 0) entry.earlierLine = earlier.line;
    }
    keys[name] = entry;
    return 1;
  };
  const int rc = ini_parse_stream(ReadIniLine, &lines, handler, &lines);
  std::fclose(lines.file);
  if (lines.overlongLine != 0) {
    error = path + ":" + std::to_string(lines.overlongLine) + ": line longer than " +
            std::to_string(lines.longestLine) + " characters";
    return false;
  }
  if (lines.cutSectionLine != 0) {
    error = path + ":" + std::to_string(lines.cutSectionLine) + ": a section name is at most " +
            std::to_string(lines.cutSectionKept) + " characters long (a longer one is cut by the INI reader)";
    return false;
  }
  if (lines.continuationLine != 0) {
    error = path + ":" + std::to_string(lines.continuationLine) +
            ": an indented line here would continue the value of '" + lines.keyName + "' (line " +
            std::to_string(lines.keyLine) + "): continuation lines are not taken; give the value on one line";
    return false;
  }
  if (rc == 0) return true;
  if (rc < 0) {
    error = "cannot read " + path;
  } else {
    const std::string reason = lines.badLine == rc ? lines.badReason : "this line is not INI";
    error = path + ":" + std::to_string(rc) + ": " + reason;
  }
  return false;
}

// INI keys are matched ignoring case, as the host's own store does: one entry per key, the last
// value given wins.
void Host::SetParam(const std::string& key, const std::string& value) { params_[LowerCase(key)] = value; }

const std::string* Host::Param(const std::string& key) const {
  auto found = params_.find(LowerCase(key));
  return found == params_.end() ? nullptr : &found->second;
}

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

void Host::WatchPort(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (entry.handler == nullptr || entry.port->Fd() < 0 || entry.port->Connecting()) return;
  QvChannelCallback handler = entry.handler;
  const int32_t channel = entry.channel;
  loop_.WatchReadable(entry.port->Fd(), [this, handle, handler, channel] {
    handler(channel);
    // A line that has gone stays readable for ever (end of stream, hang-up): it is closed at once,
    // or the loop would do nothing else.
    Port* watched = PortByHandle(handle);
    if (watched != nullptr && watched->Gone()) LineLost(handle, ClosedReason(handle));
  });
}

// A device server that closes a connection as soon as it is made most often serves one master and
// has one already.
std::string Host::ClosedReason(int16_t handle) const {
  const OpenPortEntry& entry = ports_[handle];
  if (entry.port->IsTcp() && loop_.NowMs() - entry.openedMs < kClosedAtOnceMs) {
    return "the device server closed the connection at once: does it allow one master?";
  }
  return "the other end has closed it";
}

// Write failures are found here: the driver's writes go through LineOutput, on its own time.
void Host::Supervise() {
  for (size_t handle = 0; handle < ports_.size(); ++handle) {
    const OpenPortEntry& entry = ports_[handle];
    if (entry.port && !entry.down && entry.port->Gone()) LineLost(static_cast<int16_t>(handle), "it failed a write");
  }
}

void Host::LineLost(int16_t handle, const std::string& reason) {
  OpenPortEntry& entry = ports_[handle];
  if (entry.down) return;
  if (entry.port->Fd() >= 0) loop_.Unwatch(entry.port->Fd());
  if (entry.connectTimer >= 0) loop_.StopTimer(entry.connectTimer);
  entry.port->Close();
  entry.down = true;
  entry.backoffMs = kReconnectFirstMs;
  if (entry.reconnectTimer < 0) entry.reconnectTimer = loop_.CreateTimer([this, handle] { TryReconnect(handle); });
  loop_.StartTimer(entry.reconnectTimer, entry.backoffMs);
  TellLineState(entry, LineState::Down,
                reason + "; opening it again in " + std::to_string(entry.backoffMs / 1000) + " s");
}

void Host::TryReconnect(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (!entry.down) return;
  PortSettings settings;
  auto found = portSettings_.find(entry.port->Name());
  if (found != portSettings_.end()) settings = found->second;
  const std::string name = entry.port->Name();
  std::string error;
  if (!entry.port->Open(name, settings, error)) {
    entry.backoffMs = std::min(entry.backoffMs * 2, kReconnectLastMs);
    loop_.StartTimer(entry.reconnectTimer, entry.backoffMs);
    TellLineState(entry, LineState::Down, error + "; trying again in " + std::to_string(entry.backoffMs / 1000) + " s");
    return;
  }
  if (entry.port->Connecting()) {
    WatchConnect(handle);
    return;
  }
  ConnectMade(handle);
}

void Host::WatchConnect(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (entry.connectTimer < 0) {
    entry.connectTimer = loop_.CreateTimer([this, handle] {
      OpenPortEntry& late = ports_[handle];
      if (!late.port->Connecting()) return;
      loop_.Unwatch(late.port->Fd());
      late.port->Close();
      ConnectFailed(handle, "cannot connect to " + late.port->Name().substr(4) + ": no answer within " +
                                std::to_string(Port::kConnectTimeoutMs / 1000) + " s");
    });
  }
  loop_.StartTimer(entry.connectTimer, Port::kConnectTimeoutMs);
  loop_.WatchWritable(entry.port->Fd(), [this, handle] { ConnectProgress(handle); });
}

void Host::ConnectProgress(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  // Unwatched before the port may close its socket and open another, perhaps of the same number.
  loop_.Unwatch(entry.port->Fd());
  std::string error;
  const int made = entry.port->FinishConnect(error);
  if (made == 0) {
    loop_.WatchWritable(entry.port->Fd(), [this, handle] { ConnectProgress(handle); });
  } else if (made > 0) {
    loop_.StopTimer(entry.connectTimer);
    ConnectMade(handle);
  } else {
    loop_.StopTimer(entry.connectTimer);
    ConnectFailed(handle, error);
  }
}

void Host::ConnectMade(int16_t handle) {
  OpenPortEntry& entry = ports_[handle];
  if (!entry.down) {  // the first open of the line
    WatchPort(handle);
    return;
  }
  entry.down = false;
  entry.openedMs = loop_.NowMs();
  ++entry.reconnects;
  WatchPort(handle);
  TellLineState(entry, LineState::Up, "open again");
}

// A line whose first connection fails goes down as a line that is lost; one being opened again
// waits longer before the next try.
void Host::ConnectFailed(int16_t handle, const std::string& error) {
  OpenPortEntry& entry = ports_[handle];
  if (!entry.down) {
    LineLost(handle, error);
    return;
  }
  entry.backoffMs = std::min(entry.backoffMs * 2, kReconnectLastMs);
  loop_.StartTimer(entry.reconnectTimer, entry.backoffMs);
  TellLineState(entry, LineState::Down, error + "; trying again in " + std::to_string(entry.backoffMs / 1000) + " s");
}

void Host::TellLineState(const OpenPortEntry& entry, LineState state, const std::string& detail) {
  if (onLineState) {
    onLineState(LineEvent{entry.channel, entry.port->Name(), state, detail});
  } else {
    std::fprintf(stderr, "quorvane: the line %s is %s: %s\n", entry.port->Name().c_str(),
                 state == LineState::Up ? "up" : "down", detail.c_str());
  }
}

bool Host::LineUp(int32_t channel) const {
  const OpenPortEntry* entry = EntryOfChannel(channel);
  return entry == nullptr || (!entry->down && !entry->port->Connecting());
}

uint32_t Host::Reconnects(int32_t channel) const {
  const OpenPortEntry* entry = EntryOfChannel(channel);
  return entry == nullptr ? 0 : entry->reconnects;
}

intptr_t Host::Service(int32_t code, intptr_t a, intptr_t b) {
  switch (code) {
    case QV_SERVICE_TIMER_CREATE: {
      auto callback = reinterpret_cast<QvChannelCallback>(reinterpret_cast<void (*)()>(b));
      int32_t channel = static_cast<int32_t>(a);
      const int handle = loop_.CreateTimer([callback, channel] { callback(channel); });
      if (handle >= static_cast<int>(timerChannels_.size())) {
        timerChannels_.resize(static_cast<size_t>(handle) + 1, -1);
      }
      timerChannels_[static_cast<size_t>(handle)] = channel;
      return handle;
    }
    case QV_SERVICE_TIMER_START: {
      const int handle = static_cast<int>(a);
      uint32_t ms = static_cast<uint32_t>(b);
      if (handle >= 0 && handle < static_cast<int>(timerChannels_.size())) {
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
      return static_cast<intptr_t>(static_cast<uint32_t>(loop_.NowMs()));
    case QV_SERVICE_TIME_SINCE:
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
  const std::string summary = traceSummaries_.Describe(title, bytes, length);
  if (!summary.empty()) std::fprintf(traceOut_, " | %s", summary.c_str());
  std::fputc('\n', traceOut_);
  std::fflush(traceOut_);
}

}  // namespace qvhost
