/*
 * Ties the kit's scripted host to the driver for the length of one test. The constructor sets the
 * message-box hook, binds the runtime table and installs the service function; the destructor
 * closes the channels first and then withdraws all three. The driver's callbacks are plain
 * functions without a context argument, so they reach the test's object through Current and append
 * to its capture vectors.
 */
#include "support/fake_host.h"

#include <cinttypes>
#include <cstdio>

#include "dcb_queue.h"
#include "platform/platform.h"
#include "records/channel.h"

namespace qvtest {
namespace {

void MessageBoxCapture(const char* text, const char* caption) {
  FakeHost::Current().messageBoxes.emplace_back(text, caption);
}

}  // namespace

int32_t QV_CALL TestCompletion(Dcb* dcb) {
  FakeHost::Current().completions.push_back(dcb);
  return 0;
}

void QV_CALL RecordTrace(const char* title, const void* data, uint32_t lengthWord) {
  FakeHost::Current().traces.push_back(qvkit::MakeTraceRecord(title, data, lengthWord));
}

std::vector<std::string> CompletionLabels(const std::vector<TraceRecord>& traces, const Dcb* dcb) {
  // Stays empty without a Dcb. Finding an empty string succeeds at position 0, so the address
  // filter then lets each DoReply trace through.
  char address[40] = "";
  if (dcb != nullptr) std::snprintf(address, sizeof address, "(%08" PRIxPTR ")", reinterpret_cast<uintptr_t>(dcb));
  std::vector<std::string> labels;
  for (const TraceRecord& trace : traces) {
    if (trace.title.rfind("DoReply", 0) != 0 || trace.title.find(address) == std::string::npos) continue;
    const std::string text(trace.data.begin(), trace.data.end());
    size_t from = text.find(" desc: ");
    if (from == std::string::npos) continue;
    // Steps over the 7 characters of " desc: ", so "x desc: TimeOut/ORT_SETP buf: 00" yields
    // "TimeOut/ORT_SETP".
    from += 7;
    const size_t to = text.find(" buf: ", from);
    labels.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
  }
  return labels;
}

FakeHost::FakeHost() {
  qv::platform::SetMessageBoxHook(MessageBoxCapture);
  Bind("");
  InstallService();
}

FakeHost::~FakeHost() {
  // Closing runs commands through the driver, so it has to come before the runtime and service
  // function are taken away.
  CloseOpenChannels();
  qv::platform::SetMessageBoxHook(nullptr);
  BindHostRuntime(nullptr);
  Client().SetService(nullptr);
}

FakeHost& FakeHost::Current() { return static_cast<FakeHost&>(ScriptedHost::Current()); }

const qvkit::DriverClient& FakeHost::Client() {
  static const qvkit::DriverClient client(Driver);
  return client;
}

void FakeHost::InstallService() { Client().SetService(ServiceFunction()); }

int32_t FakeHost::Bind(const std::string& logDirectory) {
  // Static because the runtime table is built from its c_str(), which must stay valid after Bind
  // returns.
  static std::string directory;
  directory = logDirectory;
  const HostRuntime runtime = Runtime(directory.c_str());
  return BindHostRuntime(&runtime);
}

Dcb FakeHost::OpenChannel(const std::string& portName, int16_t unitCount) {
  const DriverInfo* info = Client().Info();
  auto memory = std::make_unique<ChannelMemory>(*info, unitCount, portName, nextPortParam, memoryFill);
  const Dcb dcb = Client().OpenChannel(*memory, TestCompletion);
  if (dcb.driverError == 0) openedChannels.push_back(dcb.channel);
  // Kept even when the open failed. Moving the unique_ptr leaves the block at its address.
  memories.push_back(std::move(memory));
  return dcb;
}

std::vector<Dcb*> FakeHost::QueueContents(void* queue) { return qvkit::DcbQueueContents(queue); }

Dcb FakeHost::MakeDcb(int8_t cmd, int16_t channel) { return qvkit::MakeDcb(cmd, channel, TestCompletion); }

intptr_t FakeHost::Call(Dcb& dcb) { return Client().Call(dcb); }

void FakeHost::CloseOpenChannels() {
  // Walks the slots instead of openedChannels, so channels opened by a direct Call are closed too.
  for (int channel = 0; channel < qv::kChannelSlots; ++channel) {
    if (qv::ChannelAt(channel) != nullptr) Client().CloseChannel(static_cast<int16_t>(channel));
  }
  openedChannels.clear();
}

}  // namespace qvtest
