/*
 * Stands in for the driver's host inside the benchmark process. The callbacks given to the driver
 * are plain functions, so they reach the one live BenchHost through a file-level pointer that the
 * constructor sets and the destructor clears. A write can load the prepared answer, Notify runs
 * the handler the driver registered, and port reads then drain those bytes. The constructor binds
 * the runtime and service before a channel can be opened.
 */
#include "bench_host.h"

#include <cstdlib>
#include <cstring>

#include "driver_client.h"
#include "engine/scheduler.h"
#include "runtime_table.h"

namespace qvbench {
namespace {

BenchHost* g_host = nullptr;

constexpr int16_t kPortHandle = 1;
constexpr uint32_t kLineSpeed = 115200;

const qvkit::DriverClient& Client() {
  static const qvkit::DriverClient client(Driver);
  return client;
}

void QV_CALL ReportUnknownError(Dcb*) {}
uint32_t QV_CALL ConvertFloat(uint32_t value) { return value; }

int16_t QV_CALL PortOpen(const char*, void* portBlock, int16_t*) {
  // The handle goes at the very start of the port block and the line speed at its fixed offset;
  // memcpy needs no alignment from the untyped block.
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

intptr_t QV_CALL BenchService(int32_t code, intptr_t a, intptr_t b) { return g_host->clock.Service(code, a, b); }

int16_t QV_CALL BenchPortSetReceiveHandler(int16_t, QvChannelCallback handler, int32_t, int32_t) {
  g_host->receiveHandler_ = handler;
  return 0;
}

int16_t QV_CALL BenchPortRead(int16_t, uint8_t* buffer, int16_t* count) {
  BenchHost& host = *g_host;
  // On entry *count is the room in the buffer, on return the bytes delivered. With 246 bytes
  // prepared and room for 256, this read returns 246 and the next one 0. A negative count is taken
  // as 0.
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
  // Rewinds to the start of the same answer on each write, replacing whatever was still unread.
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
  // A second host would take over the callbacks of the first, so the program stops here.
  if (g_host != nullptr) std::abort();
  g_host = this;
  const HostRuntime runtime =
      qvkit::MakeRuntime({ReportUnknownError, ConvertFloat, ParamGetString, ParamGetInt},
                         {PortOpen, BenchPortSetReceiveHandler, BenchPortRead, BenchPortWrite, PortInit, PortBreak},
                         qvkit::QueueOrder::Arrival, "");
  BindHostRuntime(&runtime);
  Client().SetService(BenchService);
}

BenchHost::~BenchHost() {
  // The channel closes while runtime and service are still bound; memory_ is freed only after this
  // body ends.
  CloseChannel();
  BindHostRuntime(nullptr);
  Client().SetService(nullptr);
  g_host = nullptr;
}

int16_t BenchHost::OpenChannel(int16_t unitCount) {
  memory_ = std::make_unique<qvkit::ChannelMemory>(*Client().Info(), unitCount, "BENCH");
  const Dcb open = Client().OpenChannel(*memory_);
  // channel_ keeps its earlier value on failure, as it is assigned only after this check.
  if (open.driverError != 0) return -1;
  channel_ = open.channel;
  Client().InitChannel(channel_);
  return channel_;
}

void BenchHost::CloseChannel() {
  // Makes a repeated close harmless, such as the destructor's after an explicit one.
  if (channel_ < 0) return;
  Client().CloseChannel(channel_);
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
