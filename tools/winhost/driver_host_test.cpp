// Quorvane.dll driven as the SCADA host drives it: loaded with LoadLibrary, Driver found by name
// and at ordinal 2, and every command through that one entry.
#include <time.h>

#include "driver_host.h"

namespace winhost {
namespace {

// Each test loads the real DLL through the fixture, sends it Dcb records with Call and judges the
// result from three places: the Dcb's own fields, the completions and traces captured in globals,
// and the counters of the stub. Scripts for ports and parameters have to be in place before the
// command that uses them, usually the open. Virtual time stands still until StubAdvance, so a
// queued request goes out when a test moves the clock, and handlers have finished when that call
// returns. The first test pins the export table that the fixture and the host depend on.
TEST_F(WindowsDriver, DriverIsTheOneEntryByNameAndAtOrdinalTwo) {
  FARPROC byName = GetProcAddress(module_, "Driver");
  FARPROC byOrdinal = GetProcAddress(module_, MAKEINTRESOURCEA(2));
  ASSERT_NE(nullptr, byOrdinal);
  EXPECT_EQ(byName, byOrdinal);
  for (WORD ordinal : {1, 3, 4}) {
    EXPECT_EQ(nullptr, GetProcAddress(module_, MAKEINTRESOURCEA(ordinal))) << "ordinal " << ordinal;
  }
  EXPECT_EQ(nullptr, GetProcAddress(module_, "BindHostRuntime"));

  // The runtime the DLL bound at load is the stub this host scripts.
  HMODULE stub = nullptr;
  // With these flags the second argument is an address inside the wanted module, not a name, and
  // the reference count is left alone, so no FreeLibrary is owed. StubReset is imported, so its
  // address lies in the stub that this test host itself calls.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&StubReset), &stub));
  EXPECT_EQ(stub, GetModuleHandleA("CTRegion.dll"));
}

TEST_F(WindowsDriver, ChannelCheckRefusesBadAndClosedChannels) {
  ASSERT_EQ(0, ByValue(Open("COM1").driverError));
  g_completions.result = 7;
  for (int16_t channel : {int16_t{-1}, int16_t{256}, int16_t{3}, int16_t{-32768}, int16_t{32767}}) {
    SCOPED_TRACE(channel);
    const int reportsBefore = StubHost()->unknownErrorReports;
    const int completionsBefore = g_completions.count;
    Dcb dcb = MakeDcb(QV_CMD_ONE_WORD, channel);
    dcb.timeStamp = 12345;
    EXPECT_EQ(7, Call(dcb));
    EXPECT_EQ(kBadChannel, ByValue(dcb.driverError));
    EXPECT_EQ(kHostDriverError, ByValue(dcb.hostError));
    EXPECT_EQ(0, ByValue(dcb.hostErrorExtra));
    EXPECT_EQ(0, ByValue(dcb.pending));
    EXPECT_EQ(0u, ByValue(dcb.timeStamp));  // no virtual time passed inside the driver
    EXPECT_EQ(reportsBefore + 1, StubHost()->unknownErrorReports);
    EXPECT_EQ(&dcb, StubHost()->lastUnknownError);
    EXPECT_EQ(completionsBefore + 1, g_completions.count);
    EXPECT_EQ(&dcb, g_completions.last);
  }
}

TEST_F(WindowsDriver, UnknownCommandsOnAnOpenChannelGiveFifteen) {
  const int16_t channel = Open("COM1").channel;
  for (int8_t cmd :
       {int8_t{6}, int8_t{23}, int8_t{29}, int8_t{31}, int8_t{99}, int8_t{127}, int8_t{-1}, int8_t{-128}}) {
    SCOPED_TRACE(static_cast<int>(cmd));
    Dcb dcb = MakeDcb(cmd, channel);
    Call(dcb);
    EXPECT_EQ(kInvalidCommand, ByValue(dcb.driverError));
    EXPECT_EQ(kHostDriverError, ByValue(dcb.hostError));
    EXPECT_EQ(0, ByValue(dcb.pending));
    EXPECT_EQ(&dcb, g_completions.last);
  }
  // The channel check comes first.
  constexpr int8_t kCommandWithoutAName = 6;
  Dcb closed = MakeDcb(kCommandWithoutAName, 300);
  Call(closed);
  EXPECT_EQ(kBadChannel, ByValue(closed.driverError));
}

TEST_F(WindowsDriver, DriverInfoBlockThroughCommandSixteen) {
  Dcb dcb = MakeDcb(QV_CMD_DRIVER_INFO);
  intptr_t word = 0;
  dcb.buf = &word;
  g_completions.result = 3;
  EXPECT_EQ(3, Call(dcb));
  EXPECT_EQ(0, ByValue(dcb.driverError));
  EXPECT_EQ(0, ByValue(dcb.hostError));
  EXPECT_EQ(0, ByValue(dcb.pending));
  EXPECT_EQ(1, g_completions.count);
  const auto* info = reinterpret_cast<const DriverInfo*>(word);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(info, Info());  // the same block every time, not a copy

  EXPECT_EQ(2, ByValue(info->infoVersion));
  EXPECT_GT(ByValue(info->channelRecordSize), sizeof(DriverStats));
  EXPECT_GT(ByValue(info->unitRecordSize), 0u);
  EXPECT_EQ(0, ByValue(info->hostWord10));
  EXPECT_EQ(10, ByValue(info->hostWord12));
  EXPECT_EQ(16, ByValue(info->hostWord14));
  EXPECT_EQ(0, ByValue(info->writeKeepsError));
  EXPECT_EQ(2, ByValue(info->retryCount));
  EXPECT_EQ(750, ByValue(info->requestPeriod));
  EXPECT_EQ(2000, ByValue(info->responseTimeout));
  EXPECT_EQ(0u, ByValue(info->noReceiveHandler));
  EXPECT_EQ(30000u, ByValue(info->hostWord28));

  const char banner[] = "Quorvane/Brindax ZMRP driver, Version 1.15";
  EXPECT_STREQ(banner, info->banner);
  EXPECT_TRUE(
      std::all_of(info->banner + sizeof banner, info->banner + sizeof info->banner, [](char c) { return c == 0; }));
  EXPECT_STREQ("Quorvane", info->name);
  EXPECT_TRUE(std::all_of(info->name + 9, info->name + sizeof info->name, [](char c) { return c == 0; }));

  const char* const labels[20] = {
      "DCB Requests",       "Inbuffer max",       "Invalid packets",      "Packets received",     "Cache hits",
      "Cache hit rate (%)", "Sent ZMRP packets",  "Resent packets",       "Event Queue Polls",    "Answer later",
      "Send Error",         "Outstanding DCB's",  "Max outst. DCB's",     "Phys. read time (ms)", "Cache Cleared",
      "Bad Event Data",     "Didn't send packet", "Event Queue Normal..", "Rejected polls",       "Channel status",
  };
  for (int i = 0; i < 20; ++i) {
    const char* label = info->statLabels[i];
    ASSERT_NE(nullptr, label) << i;
    EXPECT_STREQ(labels[i], label) << i;
  }
}

// The host allocates exactly the sizes DriverInfo gives; the driver stays inside them.
TEST_F(WindowsDriver, RecordsStayInsideTheSizesTheDriverGives) {
  Dcb open = Open("COM1", 3);
  ASSERT_EQ(0, ByValue(open.driverError));
  ChannelMemory& memory = *memories_.back();
  Dcb init = MakeDcb(QV_CMD_INIT_CHANNEL, open.channel);
  Call(init);
  Dcb units[3];
  const char* addresses[3] = {"1", "2", "system"};
  for (int i = 0; i < 3; ++i) {
    InitUnit(units[i], open.channel, addresses[i]);
    EXPECT_EQ(0, ByValue(units[i].driverError)) << addresses[i];
  }
  StubAdvance(60000);
  EXPECT_TRUE(memory.channel.GuardIntact());
  EXPECT_TRUE(memory.units.GuardIntact());

  // Command 15 answers with the record's address and installs the trace sink without a reply.
  Dcb trace = MakeDcb(QV_CMD_SET_TRACE, open.channel);
  trace.completion = QvCompletionFromTraceSink(RecordTrace);
  const int completionsBefore = g_completions.count;
  EXPECT_EQ(reinterpret_cast<intptr_t>(memory.channel.Data()), Call(trace));
  EXPECT_EQ(0, ByValue(trace.pending));
  EXPECT_EQ(completionsBefore, g_completions.count);

  Dcb stop = MakeDcb(QV_CMD_STOP_CHANNEL, open.channel);
  Call(stop);
  EXPECT_EQ(0, ByValue(stop.driverError));
}

TEST_F(WindowsDriver, StatisticsCopyAndReset) {
  const int16_t channel = OpenInitialised("COM1");
  Dcb unit;
  InitUnit(unit, channel, "12");
  ASSERT_EQ(1, ByValue(unit.pending));  // queued

  // The copy is exactly one DriverStats block.
  std::vector<uint8_t> buffer(sizeof(DriverStats) + kGuardBytes, kGuardValue);
  Dcb dcb = MakeDcb(QV_CMD_STATISTICS, channel);
  dcb.buf = buffer.data();
  dcb.bufLen = static_cast<int16_t>(buffer.size());
  Call(dcb);
  EXPECT_EQ(0, ByValue(dcb.driverError));
  EXPECT_EQ(&dcb, g_completions.last);
  EXPECT_TRUE(
      std::all_of(buffer.begin() + sizeof(DriverStats), buffer.end(), [](uint8_t b) { return b == kGuardValue; }));
  DriverStats copy;
  std::memcpy(&copy, buffer.data(), sizeof copy);
  EXPECT_EQ(1, ByValue(copy.dcbRequests));
  EXPECT_EQ(1, ByValue(copy.outstandingDcbs));
  EXPECT_EQ(1, ByValue(copy.maxOutstandingDcbs));
  const DriverInfo* info = Info();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ByValue(info->statLabels[i]), ByValue(copy.labels[i])) << i;

  // With a reset the copy still holds the counters; afterwards they read 0, labels kept, except
  // "Outstanding DCB's" and its maximum, which start again from the one request still queued.
  DriverStats beforeReset = Statistics(channel, 1);
  EXPECT_EQ(1, ByValue(beforeReset.dcbRequests));
  DriverStats afterReset = Statistics(channel, 0);
  EXPECT_EQ(1, ByValue(afterReset.outstandingDcbs));
  EXPECT_EQ(1, ByValue(afterReset.maxOutstandingDcbs));
  afterReset.outstandingDcbs = 0;
  afterReset.maxOutstandingDcbs = 0;
  const auto* counters = reinterpret_cast<const uint8_t*>(&afterReset);
  EXPECT_TRUE(std::all_of(counters, counters + 24 * sizeof(int32_t), [](uint8_t b) { return b == 0; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ByValue(info->statLabels[i]), ByValue(afterReset.labels[i])) << i;
}

// One row is a command with its inputs and the full six-byte buffer expected afterwards. FF marks
// bytes that the command must leave alone.
struct WordCase {
  const char* name;
  int8_t cmd;
  int8_t dataType;
  uint16_t cmdParam;
  const char* expected;  // the buffer's first bytes afterwards, as hex
};

TEST_F(WindowsDriver, CommandsThatAnswerInTheBuffer) {
  const int16_t channel = Open("COM1").channel;
  const WordCase cases[] = {
      {"port words, data type 0", 9, 0, 5, "05 00 10 00 10 00"},
      {"port words, data type 2", 9, 2, 5, "05 00 01 00 01 00"},
      {"zero byte", 13, 0, 0, "00 FF FF FF FF FF"},
      {"one word", 30, 0, 0, "01 00 FF FF FF FF"},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[6];
    // The fill makes the length of each answer visible: command 13 changes one byte, command 30
    // two and command 9 all six. Words are stored low byte first, so cmdParam 5 comes back as 05
    // 00.
    std::memset(buffer, 0xFF, sizeof buffer);
    Dcb dcb = MakeDcb(c.cmd, channel);
    dcb.dataType = c.dataType;
    dcb.cmdParam = c.cmdParam;
    dcb.buf = buffer;
    dcb.bufLen = sizeof buffer;
    Call(dcb);
    EXPECT_EQ(c.expected, Hex(buffer, sizeof buffer));
    EXPECT_EQ(0, ByValue(dcb.driverError));
    EXPECT_EQ(0, ByValue(dcb.pending));
    EXPECT_EQ(&dcb, g_completions.last);
  }
}

TEST_F(WindowsDriver, CommandsWithoutReplyKeepTheDcbPending) {
  struct {
    int8_t cmd;
    intptr_t result;
  } const cases[] = {{19, 19}, {22, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cmd));
    // Channel 400 is not open, yet no channel error follows: these commands are answered ahead of
    // the channel check. Command 19 returns its own number and command 22 returns 1.
    Dcb dcb = MakeDcb(c.cmd, 400);
    EXPECT_EQ(c.result, Call(dcb));
    EXPECT_EQ(1, ByValue(dcb.pending));
    EXPECT_EQ(0, ByValue(dcb.driverError));
    // Not a difference but a plain 0, because no round of this loop may complete anything.
    EXPECT_EQ(0, g_completions.count);
  }
}

// Headless, MessageBoxA gives up at once; a box that waited for a click would never return here.
TEST_F(WindowsDriver, MessageBoxCommandDoesNotBlock) {
  Dcb dcb = MakeDcb(QV_CMD_NO_CARD, 400);
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(1, Call(dcb));
  const ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_EQ(1, ByValue(dcb.hostError));
  EXPECT_EQ(1, ByValue(dcb.pending));
  EXPECT_EQ(0, ByValue(dcb.driverError));
  EXPECT_EQ(0, g_completions.count);
  EXPECT_LT(elapsed, 20000u);
}

TEST_F(WindowsDriver, ChannelOpensAndInitialisesThroughTheStub) {
  StubPort* port = StubPortNamed("COM3");
  ASSERT_NE(nullptr, port);
  port->lineSpeed = 19200;
  StubSetInt("CacheCleanTime", 120000);

  Dcb open = Open("COM3");
  EXPECT_EQ(0, ByValue(open.driverError));
  EXPECT_EQ(0, ByValue(open.hostError));
  EXPECT_EQ(0, ByValue(open.channel));
  EXPECT_EQ(&open, g_completions.last);
  EXPECT_EQ(1, port->opens);
  EXPECT_EQ(1, port->handlerInstalls);
  EXPECT_EQ(0, port->handlerChannel);
  qvkit::ScriptedHost* host = StubHost();
  ASSERT_EQ(4u, host->timers.size());
  for (size_t i = 0; i < host->timers.size(); ++i) EXPECT_EQ(0, host->timers[i].channel) << i;
  EXPECT_TRUE(StubKeyWasRead("CacheLiveTime"));
  EXPECT_TRUE(StubKeyWasRead("TraceToLogFile"));

  Dcb init = MakeDcb(QV_CMD_INIT_CHANNEL, open.channel);
  Call(init);
  EXPECT_EQ(0, ByValue(init.driverError));
  EXPECT_EQ(1, port->inits);
  std::vector<uint32_t> started;
  for (size_t i = 0; i < host->timers.size(); ++i) {
    if (host->timers[i].armed) started.push_back(host->timers[i].lastStartMs);
  }
  std::sort(started.begin(), started.end());
  EXPECT_EQ((std::vector<uint32_t>{750, 1000, 120000}), started);

  // A unit's init sequence goes out on the port at the next scheduler tick.
  Dcb unit;
  InitUnit(unit, open.channel, "12");
  EXPECT_EQ(0, ByValue(unit.driverError));
  EXPECT_EQ(1, ByValue(unit.pending));
  EXPECT_EQ(0, ByValue(unit.unitIndex));
  EXPECT_EQ(0u, port->writes.size());
  StubAdvance(750);
  ASSERT_EQ(1u, port->writes.size());
  int32_t length = 0;
  const uint8_t* packet = StubWrittenBytes(port->handle, 0, &length);
  ASSERT_GE(length, 7);
  EXPECT_EQ("00 00 0C", Hex(packet, 3));
  EXPECT_EQ(0, packet[length - 1]);
  uint8_t check = 0;
  for (int32_t i = 2; i < length - 1; ++i) check ^= packet[i];
  EXPECT_EQ(0, check) << Hex(packet, static_cast<size_t>(length));
  ASSERT_EQ(1u, port->breaks.size());
  EXPECT_EQ(40000 / 19200 + 1, port->breaks.back().first);
  EXPECT_EQ(40000 / 19200 + 1, port->breaks.back().second);
  bool timeOutArmed = false;
  for (size_t i = 0; i < host->timers.size(); ++i) {
    timeOutArmed = timeOutArmed || (host->timers[i].armed && host->timers[i].lastStartMs == 2000);
  }
  EXPECT_TRUE(timeOutArmed);

  // Received bytes reach the driver through its receive handler, which reads them from the port.
  const uint8_t noise[] = {0x00, 0x37, 0x41};
  StubDeliver(port->handle, noise, sizeof noise);
  EXPECT_GE(port->reads, 1);
  EXPECT_EQ(0u, port->incoming.size());
}

TEST_F(WindowsDriver, PortOpenWorksOnTheHostsOwnPortParam) {
  StubPort* port = StubPortNamed("COM6");
  ASSERT_NE(nullptr, port);
  // Differs from the value passed in, so the checks can tell what the port saw from what it wrote
  // back.
  port->portParamAnswer = 0x7A5B;
  Dcb open = Open("COM6", 4, 0x0102);
  ASSERT_EQ(0, ByValue(open.driverError));
  ChannelOpenParams* params = LastOpenParams();
  EXPECT_EQ(0x0102, port->portParamSeenValue);
  // Equal addresses prove that the driver hands on the field in the host's own block. With a copy
  // in between, the port's answer would not reach params. The address is computed from the offset
  // because the record is packed and the field may be misaligned.
  EXPECT_EQ(static_cast<void*>(reinterpret_cast<uint8_t*>(params) + offsetof(ChannelOpenParams, portParam)),
            static_cast<void*>(port->portParamSeen));
  EXPECT_EQ(0x7A5B, ByValue(params->portParam));
}

// The attachment point of a unit simulator: it sees each write as the port took it and answers
// through scheduled deliveries.
struct Listener {
  std::vector<std::string> seen;
  std::vector<uint8_t> answer;
  uint32_t delayMs = 0;
};

// Runs inside the driver's write call. Scheduling the answer, not delivering it here, keeps the
// receive handler from being entered before that write has returned.
void ListenAndAnswer(void* context, int16_t portHandle, const uint8_t* bytes, int32_t length) {
  auto* listener = static_cast<Listener*>(context);
  listener->seen.push_back(Hex(bytes, static_cast<size_t>(length)));
  StubDeliverAfter(portHandle, listener->answer.data(), static_cast<int32_t>(listener->answer.size()),
                   listener->delayMs);
}

TEST_F(WindowsDriver, AWriteListenerSeesWhatThePortTookAndAnswersLater) {
  StubPort* port = StubPortNamed("COM4");
  ASSERT_NE(nullptr, port);
  port->shortWriteBy = 1;
  Listener listener;
  listener.answer = {0x00, 0x5A, 0x5A};
  listener.delayMs = 40;
  StubSetWriteListener(port->handle, ListenAndAnswer, &listener);

  const int16_t channel = OpenInitialised("COM4");
  Dcb unit;
  InitUnit(unit, channel, "12");
  StubAdvance(750);
  ASSERT_EQ(1u, port->writes.size());
  ASSERT_EQ(1u, listener.seen.size());
  int32_t length = 0;
  const uint8_t* offered = StubWrittenBytes(port->handle, 0, &length);
  EXPECT_EQ(Hex(offered, static_cast<size_t>(length - 1)), listener.seen[0]);
  EXPECT_EQ(1, ByValue(Statistics(channel, 0).sendErrors));  // the port took one byte less

  const int readsBefore = port->reads;
  StubAdvance(39);
  EXPECT_EQ(readsBefore, port->reads);
  EXPECT_EQ(0u, port->incoming.size());
  StubAdvance(1);
  EXPECT_GT(port->reads, readsBefore);
  EXPECT_EQ(0u, port->incoming.size());
}

TEST_F(WindowsDriver, OpenFailuresLeaveTheSlotFree) {
  struct {
    const char* name;
    int16_t openStatus;
    int16_t handlerStatus;
    int failTimerCreateAt;
    int32_t expected;
  } const cases[] = {
      {"port refused", 5, 0, -1, 5},
      {"receive handler refused", 0, 7, -1, 34},
      {"timer refused", 0, 0, 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubReset();
    StubPort* port = StubPortNamed("COM9");
    ASSERT_NE(nullptr, port);
    port->openStatus = c.openStatus;
    port->handlerStatus = c.handlerStatus;
    StubHost()->failTimerCreateAt = c.failTimerCreateAt;
    Dcb open = Open("COM9");
    EXPECT_EQ(c.expected, ByValue(open.driverError));
    EXPECT_EQ(kHostDriverError, ByValue(open.hostError));
    EXPECT_EQ(&open, g_completions.last);
    Dcb probe = MakeDcb(QV_CMD_ONE_WORD, open.channel);
    Call(probe);
    EXPECT_EQ(kBadChannel, ByValue(probe.driverError));
    // Timers a failed open created are given back.
    for (size_t i = 0; i < StubHost()->timers.size(); ++i) EXPECT_TRUE(StubHost()->timers[i].deleted) << i;
  }
}

// The log file on drive C:, one line per call, each ended by CR LF on disk.
class WindowsLogFile : public WindowsDriver {
 protected:
  // The date is local time. tm_year counts from 1900 and tm_mon from 0, hence the two additions:
  // January arrives as 0 and is printed as 01.
  static std::string FileNameFor(time_t moment) {
    const struct tm* local = localtime(&moment);
    char name[64];
    std::snprintf(name, sizeof name, "C:\\QuorvaneDLL_%04d-%02d-%02d.Log", local->tm_year + 1900, local->tm_mon + 1,
                  local->tm_mday);
    return name;
  }
  static std::string ReadAll(const std::string& path) {
    std::string text;
    // Binary mode keeps each CR in the text; in text mode the C library would turn CR LF into LF
    // and the line-end checks would fail. A file that cannot be opened gives an empty string.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
    return text;
  }
  // Puts times on one scale for comparison: 01:02:03 becomes 3723. It starts again at midnight, so
  // it orders moments of the same day.
  static int SecondOfDay(time_t moment) {
    const struct tm* local = localtime(&moment);
    return local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
  }
};

TEST_F(WindowsLogFile, LinesOnDriveCWithTimeChannelAndCrLf) {
  StubSetInt("TraceToLogFile", 1);
  const time_t before = time(nullptr);
  const std::string fileName = FileNameFor(before);
  DeleteFileA(fileName.c_str());

  const int16_t channel = OpenInitialised("COM1");
  ASSERT_EQ(0, channel);
  Dcb close = MakeDcb(QV_CMD_CLOSE_CHANNEL, channel);
  Call(close);
  opened_.clear();
  const time_t after = time(nullptr);
  if (FileNameFor(after) != fileName) GTEST_SKIP() << "local midnight passed during the test";

  const std::string text = ReadAll(fileName);
  ASSERT_FALSE(text.empty()) << fileName;
  ASSERT_EQ("\r\n", text.substr(text.size() - 2));

  std::vector<std::string> messages;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    ASSERT_NE(std::string::npos, end);
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    ASSERT_FALSE(line.empty());
    ASSERT_EQ('\r', line.back()) << line;  // every line feed went to disk as CR LF
    line.pop_back();
    unsigned hour = 99, minute = 99, second = 99;
    int consumed = 0;
    ASSERT_EQ(3, std::sscanf(line.c_str(), "%2u:%2u:%2u %n", &hour, &minute, &second, &consumed)) << line;
    ASSERT_EQ(9, consumed) << line;
    const int secondOfDay = static_cast<int>(hour * 3600 + minute * 60 + second);
    EXPECT_GE(secondOfDay, SecondOfDay(before)) << line;
    EXPECT_LE(secondOfDay, SecondOfDay(after)) << line;
    messages.push_back(line.substr(9));
  }
  const std::vector<std::string> expected = {
      "0 Channel Name: COM1", "0 Enter ExReply",      "0 Exit ExReply",
      "0 Enter InitChannel",  "0 Enter ExReply",      "0 Exit ExReply",
      "0 Exit InitChannel",   "0 Enter CloseChannel", "0 Exit CloseChannel (sort of...)",
  };
  EXPECT_EQ(expected, messages);
}

TEST_F(WindowsLogFile, NothingIsWrittenWhenTheKeyIsZero) {
  const std::string fileName = FileNameFor(time(nullptr));
  // A file left by another test or run of the same day would make the check for a missing file
  // fail.
  DeleteFileA(fileName.c_str());
  // The key is not set here, so the driver's read returns the default it passed itself.
  OpenInitialised("COM1");
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(fileName.c_str()));
}

TEST_F(WindowsDriver, TraceSinkReceivesPacketTraces) {
  const int16_t channel = OpenInitialised("COM1");
  Dcb trace = MakeDcb(QV_CMD_SET_TRACE, channel);
  trace.completion = QvCompletionFromTraceSink(RecordTrace);
  trace.unitIndex = 0;  // all traces
  Call(trace);
  Dcb unit;
  InitUnit(unit, channel, "12");
  StubAdvance(750);
  ASSERT_FALSE(g_traces.empty());
  for (const TraceRecord& record : g_traces) {
    EXPECT_FALSE(record.title.empty());
    EXPECT_NE(0u, record.lengthWord & QV_TRACE_LENGTH_FLAG) << record.title;
  }
}

}  // namespace
}  // namespace winhost
