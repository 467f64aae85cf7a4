#include "bench_host.h"

#include <cstdlib>
#include <cstring>

#include "dcb_queue.h"
#include "engine/scheduler.h"

namespace qvbench {
namespace {

BenchHost* g_host = nullptr;

constexpr int16_t kPortHandle = 1;
constexpr uint32_t kLineSpeed = 115200;

void QV_CALL ReportUnknownError(Dcb*) {}
uint32_t QV_CALL ConvertFloat(uint32_t value) { return value; }
void QV_CALL QueueAppend(void* queue, Dcb* dcb) { qvhost::DcbQueueAppend(queue, dcb); }
Dcb* QV_CALL QueueTakeFirst(void* queue) { return qvhost::DcbQueueTakeFirst(queue); }
int32_t QV_CALL QueueRemove(void* queue, Dcb* dcb) { return qvhost::DcbQueueRemove(queue, dcb) ? 1 : 0; }
Dcb* QV_CALL QueueFirst(void* queue) { return qvhost::DcbQueueFirst(queue); }
Dcb* QV_CALL QueueNext(Dcb* dcb) { return qvhost::DcbQueueNext(dcb); }

int16_t QV_CALL PortOpen(const char*, void* portBlock, int16_t*) {
  std::memcpy(portBlock, &kPortHandle, sizeof kPortHandle);
  std::memcpy(static_cast<uint8_t*>(portBlock) + QV_PORT_BLOCK_SPEED_OFFSET, &kLineSpeed, sizeof kLineSpeed);
  return 0;
}
int16_t QV_CALL PortInit(void*) { return 0; }
void QV_CALL PortBreak(int16_t, int16_t, int16_t) {}

// Polls are off (every benchmark measures one kind of work), the rest keeps its defaults.
int32_t QV_CALL ParamGetInt(const char*, const char* key, int32_t defaultValue) {
  if (std::strcmp(key, "TurnOffPoll") == 0) return 1;
  return defaultValue;
}
const char* QV_CALL ParamGetString(const char*, const char*, const char* defaultText) { return defaultText; }

}  // namespace

intptr_t QV_CALL BenchService(int32_t code, intptr_t a, intptr_t b) {
  BenchHost& host = *g_host;
  switch (code) {
    case QV_SERVICE_TIMER_CREATE: {
      if (host.timerCount_ >= BenchHost::kMaxTimers) return -1;
      BenchHost::Timer& timer = host.timers_[host.timerCount_];
      timer.channel = static_cast<int32_t>(a);
      timer.callback = reinterpret_cast<QvChannelCallback>(reinterpret_cast<void (*)()>(b));
      return host.timerCount_++;
    }
    case QV_SERVICE_TIME_NOW:
      return static_cast<intptr_t>(host.now);
    case QV_SERVICE_TIME_SINCE:
      return static_cast<intptr_t>(static_cast<uint32_t>(host.now - static_cast<uint32_t>(b)));
    default:  // starting, stopping and deleting timers: the benchmarks fire them themselves
      return 0;
  }
}

int16_t QV_CALL BenchPortSetReceiveHandler(int16_t, QvChannelCallback handler, int32_t, int32_t) {
  g_host->receiveHandler_ = handler;
  return 0;
}

int16_t QV_CALL BenchPortRead(int16_t, uint8_t* buffer, int16_t* count) {
  BenchHost& host = *g_host;
  size_t take = *count < 0 ? 0 : static_cast<size_t>(*count);
  if (take > host.incomingLength_) take = host.incomingLength_;
  if (take > 0) std::memcpy(buffer, host.incoming_, take);
  host.incoming_ += take;
  host.incomingLength_ -= take;
  *count = static_cast<int16_t>(take);
  return 0;
}

int16_t QV_CALL BenchPortWrite(int16_t, const uint8_t*, int16_t length) {
  BenchHost& host = *g_host;
  ++host.writes;
  if (host.answer_ != nullptr) {
    host.incoming_ = host.answer_;
    host.incomingLength_ = host.answerLength_;
  }
  return length;
}

int32_t QV_CALL CountingCompletion(Dcb*) {
  ++g_host->completions;
  return 0;
}

BenchHost::BenchHost() {
  if (g_host != nullptr) std::abort();
  g_host = this;
  static HostRuntime runtime{ReportUnknownError,
                             ConvertFloat,
                             QueueAppend,
                             QueueTakeFirst,
                             QueueRemove,
                             QueueFirst,
                             QueueNext,
                             PortOpen,
                             BenchPortSetReceiveHandler,
                             BenchPortRead,
                             BenchPortWrite,
                             PortInit,
                             PortBreak,
                             ParamGetString,
                             ParamGetInt,
                             ""};
  BindHostRuntime(&runtime);
  Dcb dcb{};
  intptr_t word = reinterpret_cast<intptr_t>(&BenchService);
  dcb.cmd = QV_CMD_SET_SERVICE;
  dcb.buf = &word;
  Driver(&dcb);
}

BenchHost::~BenchHost() {
  CloseChannel();
  BindHostRuntime(nullptr);
  Dcb dcb{};
  intptr_t none = 0;
  dcb.buf = &none;
  Driver(&dcb);
  g_host = nullptr;
}

int16_t BenchHost::OpenChannel(int16_t unitCount) {
  Dcb info{};
  intptr_t word = 0;
  info.cmd = QV_CMD_DRIVER_INFO;
  info.buf = &word;
  Driver(&info);
  const auto* driverInfo = reinterpret_cast<const DriverInfo*>(word);
  if (driverInfo->channelRecordSize > sizeof channelMemory_ ||
      driverInfo->unitRecordSize * static_cast<uint32_t>(unitCount) > sizeof unitMemory_) {
    return -1;
  }
  std::memset(openParams_, 0, sizeof openParams_);
  auto* params = reinterpret_cast<ChannelOpenParams*>(openParams_);
  params->unitCount = unitCount;
  params->channelMemory = channelMemory_;
  params->unitMemory = unitMemory_;
  std::memcpy(params->portName, "BENCH", 6);
  Dcb open{};
  open.cmd = QV_CMD_OPEN_CHANNEL;
  open.channel = -1;
  open.buf = params;
  Driver(&open);
  if (open.driverError != 0) return -1;
  channel_ = open.channel;
  Dcb start{};
  start.cmd = QV_CMD_INIT_CHANNEL;
  start.channel = channel_;
  Driver(&start);
  return channel_;
}

void BenchHost::CloseChannel() {
  if (channel_ < 0) return;
  Dcb close{};
  close.cmd = QV_CMD_CLOSE_CHANNEL;
  close.channel = channel_;
  Driver(&close);
  channel_ = -1;
}

void BenchHost::SetIncoming(const uint8_t* bytes, size_t length) {
  incoming_ = bytes;
  incomingLength_ = length;
}

void BenchHost::AnswerEveryWrite(const uint8_t* bytes, size_t length) {
  answer_ = bytes;
  answerLength_ = length;
}

void BenchHost::Notify() {
  if (receiveHandler_ != nullptr) receiveHandler_(channel_);
}

void BenchHost::FireRequestTimer() { qv::RequestTimer(channel_); }

}  // namespace qvbench
