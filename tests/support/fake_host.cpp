#include "support/fake_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "dcb_queue.h"
#include "platform/platform.h"
#include "records/channel.h"

namespace qvtest {
namespace {

FakeHost* g_current = nullptr;

intptr_t QV_CALL Service(int32_t code, intptr_t a, intptr_t b) {
  FakeHost& host = FakeHost::Current();
  switch (code) {
    case QV_SERVICE_TIMER_CREATE: {
      int index = host.timerCreates++;
      if (index == host.failTimerCreateAt) return -1;
      FakeTimer timer;
      timer.channel = static_cast<int32_t>(a);
      timer.callback = reinterpret_cast<QvChannelCallback>(reinterpret_cast<void (*)()>(b));
      host.timers.push_back(timer);
      return static_cast<intptr_t>(host.timers.size() - 1);
    }
    case QV_SERVICE_TIMER_START:
      if (a >= 0 && static_cast<size_t>(a) < host.timers.size()) {
        FakeTimer& timer = host.timers[a];
        timer.armed = true;
        timer.due = host.now_ + static_cast<uint64_t>(b);
        timer.lastStartMs = static_cast<uint32_t>(b);
        ++timer.starts;
      }
      return 0;
    case QV_SERVICE_TIMER_STOP:
      if (a >= 0 && static_cast<size_t>(a) < host.timers.size()) host.timers[a].armed = false;
      return 0;
    case QV_SERVICE_TIMER_DELETE:
      if (a >= 0 && static_cast<size_t>(a) < host.timers.size()) {
        host.timers[a].armed = false;
        host.timers[a].deleted = true;
      }
      return 0;
    case QV_SERVICE_TIME_NOW:
      return static_cast<intptr_t>(host.Now());
    case QV_SERVICE_TIME_SINCE:
      return static_cast<intptr_t>(static_cast<uint32_t>(host.Now() - static_cast<uint32_t>(b)));
    default:
      return 0;
  }
}

void QV_CALL ReportUnknownError(Dcb*) { ++FakeHost::Current().unknownErrorReports; }
uint32_t QV_CALL ConvertFloat(uint32_t value) {
  ++FakeHost::Current().ConvertFloatCalls;
  return value;  // the unit's big-endian IEEE single has the host real's bit pattern
}

void QV_CALL QueueAppend(void* queue, Dcb* dcb) { qvhost::DcbQueueAppend(queue, dcb); }
int32_t QV_CALL QueueRemove(void* queue, Dcb* dcb) { return qvhost::DcbQueueRemove(queue, dcb) ? 1 : 0; }
Dcb* QV_CALL QueueTakeFirst(void* queue) { return qvhost::DcbQueueTakeFirst(queue); }
Dcb* QV_CALL QueueFirst(void* queue) { return qvhost::DcbQueueFirst(queue); }
Dcb* QV_CALL QueueNext(Dcb* dcb) { return qvhost::DcbQueueNext(dcb); }

int16_t QV_CALL PortOpen(const char* portName, void* portBlock, int16_t* portParam) {
  FakePort& port = FakeHost::Current().Port(portName);
  port.portParamSeen = portParam;
  if (portParam != nullptr) {
    port.portParamSeenValue = *portParam;
    if (port.portParamAnswer != 0) *portParam = port.portParamAnswer;
  }
  if (port.openStatus != 0) return port.openStatus;
  std::memcpy(portBlock, &port.handle, sizeof port.handle);
  std::memcpy(static_cast<uint8_t*>(portBlock) + QV_PORT_BLOCK_SPEED_OFFSET, &port.lineSpeed, sizeof port.lineSpeed);
  return 0;
}

int16_t QV_CALL PortSetReceiveHandler(int16_t handle, QvChannelCallback handler, int32_t channel, int32_t) {
  FakePort* port = FakeHost::Current().PortByHandle(handle);
  if (!port) return 1;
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

int16_t QV_CALL PortRead(int16_t handle, uint8_t* buffer, int16_t* count) {
  FakePort* port = FakeHost::Current().PortByHandle(handle);
  if (!port) {
    *count = 0;
    return 1;
  }
  if (port->readStatus != 0) {
    *count = 0;
    return port->readStatus;
  }
  size_t room = *count < 0 ? 0 : static_cast<size_t>(*count);
  if (port->readChunk) room = std::min(room, port->readChunk);
  *count = static_cast<int16_t>(port->incoming.Take(buffer, room));
  return 0;
}

int16_t QV_CALL PortWrite(int16_t handle, const uint8_t* bytes, int16_t length) {
  FakePort* port = FakeHost::Current().PortByHandle(handle);
  if (!port || length < 0) return 0;
  if (port->recordWrites) port->writes.emplace_back(bytes, bytes + length);
  int taken = std::max(0, length - port->shortWriteBy);
  if (port->onWrite) {
    port->written.assign(bytes, bytes + taken);
    port->onWrite(*port, port->written);
  }
  return static_cast<int16_t>(taken);
}

int16_t QV_CALL PortInit(void* portBlock) {
  int16_t handle;
  std::memcpy(&handle, portBlock, sizeof handle);
  FakePort* port = FakeHost::Current().PortByHandle(handle);
  return port ? port->initStatus : 1;
}

void QV_CALL PortBreak(int16_t handle, int16_t breakMs, int16_t pauseMs) {
  FakePort* port = FakeHost::Current().PortByHandle(handle);
  if (port) port->breaks.emplace_back(breakMs, pauseMs);
}

const char* QV_CALL ParamGetString(const char*, const char* key, const char* defaultText) {
  FakeHost& host = FakeHost::Current();
  if (host.recordKeysRead) host.keysRead.push_back(key);
  auto found = host.strings.find(std::string_view(key));
  return found == host.strings.end() ? defaultText : found->second.c_str();
}

int32_t QV_CALL ParamGetInt(const char*, const char* key, int32_t defaultValue) {
  FakeHost& host = FakeHost::Current();
  if (host.recordKeysRead) host.keysRead.push_back(key);
  auto found = host.ints.find(std::string_view(key));
  return found == host.ints.end() ? defaultValue : found->second;
}

void MessageBoxCapture(const char* text, const char* caption) {
  FakeHost::Current().messageBoxes.emplace_back(text, caption);
}

}  // namespace

void ByteQueue::Append(const uint8_t* data, size_t length) {
  // What was read already goes once it is the larger part, so the storage stays within twice the
  // bytes waiting.
  if (head_ > 0 && head_ >= size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), data, data + length);
}

size_t ByteQueue::Take(uint8_t* to, size_t room) {
  const size_t count = std::min(room, size());
  if (count > 0) std::memcpy(to, bytes_.data() + head_, count);
  head_ += count;
  if (head_ == bytes_.size()) clear();
  return count;
}

std::string Hex(const uint8_t* bytes, size_t length) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (i) text += ' ';
    text += digits;
  }
  return text;
}
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

Bytes FromHex(const std::string& text) {
  Bytes bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

int32_t QV_CALL TestCompletion(Dcb* dcb) {
  FakeHost::Current().completions.push_back(dcb);
  return 0;
}

void QV_CALL RecordTrace(const char* title, const void* data, uint32_t lengthWord) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t length = lengthWord & 0x3FFFu;
  FakeHost::Current().traces.push_back(TraceRecord{title ? title : "", Bytes(bytes, bytes + length), lengthWord});
}

std::vector<std::string> CompletionLabels(const std::vector<TraceRecord>& traces, const Dcb* dcb) {
  char address[40] = "";
  if (dcb != nullptr) std::snprintf(address, sizeof address, "(%08" PRIxPTR ")", reinterpret_cast<uintptr_t>(dcb));
  std::vector<std::string> labels;
  for (const TraceRecord& trace : traces) {
    if (trace.title.rfind("DoReply", 0) != 0 || trace.title.find(address) == std::string::npos) continue;
    const std::string text(trace.data.begin(), trace.data.end());
    size_t from = text.find(" desc: ");
    if (from == std::string::npos) continue;
    from += 7;
    const size_t to = text.find(" buf: ", from);
    labels.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
  }
  return labels;
}

FakeHost::FakeHost() {
  if (g_current != nullptr) throw std::logic_error("one FakeHost at a time");
  g_current = this;
  qv::platform::SetMessageBoxHook(MessageBoxCapture);
  Bind("");
  InstallService();
}

FakeHost::~FakeHost() {
  CloseOpenChannels();
  qv::platform::SetMessageBoxHook(nullptr);
  BindHostRuntime(nullptr);
  Dcb dcb = MakeDcb(QV_CMD_SET_SERVICE);
  intptr_t none = 0;
  dcb.buf = &none;
  dcb.completion = nullptr;
  Driver(&dcb);
  g_current = nullptr;
}

FakeHost& FakeHost::Current() {
  if (g_current == nullptr) throw std::logic_error("no FakeHost");
  return *g_current;
}

void FakeHost::InstallService() {
  Dcb dcb = MakeDcb(QV_CMD_SET_SERVICE);
  intptr_t word = reinterpret_cast<intptr_t>(&Service);
  dcb.buf = &word;
  dcb.completion = nullptr;
  Driver(&dcb);
}

int32_t FakeHost::Bind(const std::string& logDirectory) {
  static std::string directory;
  directory = logDirectory;
  HostRuntime runtime{ReportUnknownError, ConvertFloat, QueueAppend, QueueTakeFirst,        QueueRemove,
                      QueueFirst,         QueueNext,    PortOpen,    PortSetReceiveHandler, PortRead,
                      PortWrite,          PortInit,     PortBreak,   ParamGetString,        ParamGetInt,
                      directory.c_str()};
  return BindHostRuntime(&runtime);
}

void FakeHost::Advance(uint32_t ms) {
  const uint64_t target = now_ + ms;
  for (;;) {
    FakeTimer* timer = nullptr;
    for (FakeTimer& candidate : timers) {
      if (candidate.armed && candidate.due <= target && (!timer || candidate.due < timer->due)) timer = &candidate;
    }
    Delivery* delivery = nullptr;
    for (Delivery& candidate : deliveries) {
      if (candidate.due <= target && (!delivery || candidate.due < delivery->due ||
                                      (candidate.due == delivery->due && candidate.order < delivery->order)))
        delivery = &candidate;
    }
    if (!timer && !delivery) break;
    // A delivery due at the same moment as a timer arrives first.
    if (delivery && (!timer || delivery->due <= timer->due)) {
      now_ = std::max(now_, delivery->due);
      Delivery taken = std::move(*delivery);
      deliveries.erase(deliveries.begin() + (delivery - deliveries.data()));
      Deliver(taken.portName, taken.bytes);
      continue;
    }
    now_ = std::max(now_, timer->due);
    timer->armed = false;
    timer->callback(timer->channel);
  }
  now_ = target;
}

void FakeHost::DeliverAfter(const std::string& portName, Bytes bytes, uint32_t ms) {
  deliveries.push_back(Delivery{now_ + ms, deliveryOrder++, portName, std::move(bytes)});
}

const FakeTimer* FakeHost::TimerOf(int16_t handle) const {
  if (handle < 0 || static_cast<size_t>(handle) >= timers.size()) return nullptr;
  return &timers[handle];
}

FakePort& FakeHost::Port(const std::string& name) {
  auto found = ports.find(name);
  if (found != ports.end()) return found->second;
  FakePort& port = ports[name];
  port.name = name;
  port.handle = static_cast<int16_t>(ports.size());
  return port;
}

FakePort* FakeHost::PortByHandle(int16_t handle) {
  for (auto& [name, port] : ports) {
    if (port.handle == handle) return &port;
  }
  return nullptr;
}

void FakeHost::Deliver(const std::string& portName, const Bytes& bytes) {
  FakePort& port = Port(portName);
  port.incoming.Append(bytes.data(), bytes.size());
  if (port.handler) port.handler(port.handlerChannel);
}

Dcb FakeHost::OpenChannel(const std::string& portName, int16_t unitCount) {
  DriverInfo* info = nullptr;
  {
    Dcb infoDcb = MakeDcb(QV_CMD_DRIVER_INFO);
    intptr_t word = 0;
    infoDcb.buf = &word;
    infoDcb.completion = nullptr;
    Driver(&infoDcb);
    info = reinterpret_cast<DriverInfo*>(word);
  }
  auto memory = std::make_unique<ChannelMemory>();
  const size_t unit = sizeof(std::max_align_t);
  memory->channel.reset(new std::max_align_t[(info->channelRecordSize + unit - 1) / unit]);
  memory->units.reset(new std::max_align_t[(info->unitRecordSize * std::max<int16_t>(unitCount, 1) + unit - 1) / unit]);
  std::memset(memory->channel.get(), memoryFill, info->channelRecordSize);
  std::memset(memory->units.get(), memoryFill, info->unitRecordSize * std::max<int16_t>(unitCount, 1));
  memory->params.assign(sizeof(ChannelOpenParams) + portName.size() + 1, 0);
  auto* params = reinterpret_cast<ChannelOpenParams*>(memory->params.data());
  params->unitCount = unitCount;
  params->portParam = nextPortParam;
  params->channelMemory = memory->channel.get();
  params->unitMemory = memory->units.get();
  std::memcpy(params->portName, portName.c_str(), portName.size() + 1);
  Dcb dcb = MakeDcb(QV_CMD_OPEN_CHANNEL);
  dcb.channel = -1;
  dcb.buf = params;
  Driver(&dcb);
  if (dcb.driverError == 0) openedChannels.push_back(dcb.channel);
  memories.push_back(std::move(memory));
  return dcb;
}

std::vector<Dcb*> FakeHost::QueueContents(void* queue) { return qvhost::DcbQueueContents(queue); }

Dcb FakeHost::MakeDcb(int8_t cmd, int16_t channel) {
  Dcb dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.cmd = cmd;
  dcb.channel = channel;
  dcb.completion = TestCompletion;
  return dcb;
}

intptr_t FakeHost::Call(Dcb& dcb) { return Driver(&dcb); }

void FakeHost::CloseOpenChannels() {
  for (int channel = 0; channel < qv::kChannelSlots; ++channel) {
    if (qv::ChannelAt(channel) == nullptr) continue;
    Dcb dcb = MakeDcb(QV_CMD_CLOSE_CHANNEL, static_cast<int16_t>(channel));
    dcb.completion = nullptr;
    Driver(&dcb);
  }
  openedChannels.clear();
}

}  // namespace qvtest
