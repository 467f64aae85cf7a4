// The program port server on a real thread, with a real TCP client on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "records/channel.h"
#include "records/driver_info.h"
#include "records/locks.h"
#include "remote/program_port.h"
#include "remote_support.h"
#include "support/fake_host.h"
#include "support/program_buffers.h"
#include "support/sim_line.h"
#include "unitsim/wire.h"

using namespace qvtest;
using namespace remotetest;

namespace {

// The answer to an S line that selects no unit. Several tests send S999 after a line that should
// get no answer: if this is the next line to arrive, the earlier line was handled and stayed
// silent.
constexpr char kBad[] = "000/BAD/BAD/BAD\n";
constexpr char kUnit5Running[] = "005/ONL/ONL/RUN\n";

// The first open channel starts the server and the last close ends it, so a test controls the
// server's life through Open and Close. Settings a test changes after SetUp but before its first
// Open still take effect, as the tests with ProgramPort 0 show.
class ProgramPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    host.ints["ProgramPort"] = port;
    host.ints["TraceToLogFile"] = 1;
    ASSERT_EQ(host.Bind(logs.path()), 0);
  }
  // The two times live outside the fixture, so without this reset a 500 ms idle time set by one
  // test would carry over into the next test in the same process.
  void TearDown() override {
    qv::SetProgramPortIdleTime(0);
    qv::SetProgramPortSendTime(0);
  }

  int Open(const std::string& name, int16_t units = 8) {
    Dcb dcb = host.OpenChannel(name, units);
    // An EXPECT, because ASSERT_EQ returns without a value and so cannot be used in a function
    // that returns int.
    EXPECT_EQ(dcb.driverError, 0);
    // The fake host hands out unit memory uninitialised; a host gives it zeroed.
    WithChannel(dcb.channel, [&](qv::Channel& record) { std::memset(record.Units, 0, sizeof(qv::Unit) * units); });
    return dcb.channel;
  }
  // A channel with unit 5 on line in RUN mode at index 0.
  int OpenWithUnit5(const std::string& name = "North") {
    int channel = Open(name);
    ArrangeUnit(channel, 0, UnitState{});
    return channel;
  }
  // When this closes the last open channel it returns after the server has ended: tests read
  // serverRunning as 0 straight after it, without waiting.
  static void Close(int channel) {
    Dcb dcb = FakeHost::MakeDcb(12, static_cast<int16_t>(channel));
    dcb.completion = nullptr;
    Driver(&dcb);
  }
  // Returns the next line to arrive, line feed included, which need not answer the last line sent.
  // For "W...\nS999\n" it is the answer to S999 if the W line is silent, and "W/REPLACED\n" if it
  // is not.
  static std::string Ask(TcpClient& client, const std::string& lines) {
    EXPECT_TRUE(client.Send(lines));
    return client.ReadLine();
  }
  static int16_t BufferUsed(int channel) {
    // Starts at -1 so that a callback that did not run cannot pass for an empty buffer, which is
    // 0.
    int16_t used = -1;
    WithChannel(channel, [&](qv::Channel& record) { used = record.ProgramBufferUsed; });
    return used;
  }

  // Connects until the server serves this client (while another is served, it is closed at once).
  bool ConnectServed(TcpClient& client) const {
    // Being accepted proves nothing, since a surplus client is accepted and then closed; an answer
    // to S999 is the proof. It also leaves the new connection without a selection, so the caller
    // must send its own S line before a W line or a push can work.
    return WaitUntil([&] { return client.ConnectOnce(port) && client.Send("S999\n") && client.ReadLine() == kBad; });
  }
  std::string Endpoint(const std::string& address) const { return address + ":" + std::to_string(port); }

  // Declared before host, so the directory outlives the host, which is destroyed first.
  TempDir logs;
  FakeHost host;
  uint16_t port = 0;
};

// A socket bound to the port on 127.0.0.1 (with SO_REUSEADDR when asked) and listening; -1 when
// the port could not be taken.
int TakePort(uint16_t port, bool reuseAddress) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int yes = 1;
  if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen is tried after a successful bind; if either fails, the descriptor is closed here so
  // that a caller who gets -1 has nothing to release.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ProgramPortTest, StatusLineShowsChannelUnitAndMode) {
  int channel = OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  // UnitState lists address, OnLine and mode, then an in-use flag that is left at its default
  // here. The answer is address/channel/unit/mode. The channel shows ONL when it is enabled and
  // either AllowSystemPollDisable is 0 or SystemUnitActive is set: enabled 1, allow 1, active 0
  // gives OFL, and active 1 turns it back to ONL. Modes without a word leave the last field empty
  // but keep its slash.
  struct Case {
    const char* what;
    UnitState unit;
    int32_t enabled;
    int16_t allowSystemPollDisable;
    int16_t systemUnitActive;
    const char* expected;
  } cases[] = {
      {"on line, RUN", {5, 1, 0}, 1, 0, 0, "005/ONL/ONL/RUN\n"},
      {"LPG", {5, 1, 1}, 1, 0, 0, "005/ONL/ONL/LPG\n"},
      {"LOC", {5, 1, 2}, 1, 0, 0, "005/ONL/ONL/LOC\n"},
      {"RPG", {5, 1, 3}, 1, 0, 0, "005/ONL/ONL/RPG\n"},
      {"disabled unit", {5, 0, 4}, 1, 0, 0, "005/ONL/OFL/DIS\n"},
      {"enabled again", {5, 1, 8}, 1, 0, 0, "005/ONL/ONL/ENA\n"},
      {"mode 5", {5, 1, 5}, 1, 0, 0, "005/ONL/ONL/\n"},
      {"mode 6", {5, 1, 6}, 1, 0, 0, "005/ONL/ONL/\n"},
      {"mode 7", {5, 1, 7}, 1, 0, 0, "005/ONL/ONL/\n"},
      {"mode 9", {5, 1, 9}, 1, 0, 0, "005/ONL/ONL/\n"},
      {"mode 255", {5, 1, 255}, 1, 0, 0, "005/ONL/ONL/\n"},
      {"unit off line", {5, 0, 0}, 1, 0, 0, "005/ONL/OFL/RUN\n"},
      {"OnLine any non-zero", {5, 7, 0}, 1, 0, 0, "005/ONL/ONL/RUN\n"},
      {"channel disabled", {5, 1, 0}, 0, 0, 0, "005/OFL/ONL/RUN\n"},
      {"system poll disable, no system unit", {5, 1, 0}, 1, 1, 0, "005/OFL/ONL/RUN\n"},
      {"system poll disable, system unit active", {5, 1, 0}, 1, 1, 1, "005/ONL/ONL/RUN\n"},
      {"disabled beats system unit", {5, 1, 0}, 0, 1, 1, "005/OFL/ONL/RUN\n"},
      {"address 200", {200, 1, 3}, 1, 0, 0, "200/ONL/ONL/RPG\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrangeUnit(channel, 0, c.unit);
    // The cases share one channel and one connection, so each sets these three fields again and
    // inherits nothing from the case before.
    WithChannel(channel, [&](qv::Channel& record) {
      qv::StoreChannelEnabled(record, c.enabled);
      record.AllowSystemPollDisable = c.allowSystemPollDisable;
      record.SystemUnitActive = c.systemUnitActive;
    });
    // "S200\n" takes five characters and the terminating zero, so eight bytes are enough for a
    // three-digit address.
    char line[8];
    std::snprintf(line, sizeof line, "S%03u\n", static_cast<unsigned>(c.unit.address));
    EXPECT_EQ(Ask(client, line), c.expected);
  }
}

TEST_F(ProgramPortTest, AllowSystemPollDisableFromConfigurationShowsChannelOffLine) {
  // Must be set before the channel is opened, since the channel's own field is not touched in this
  // test: the first OFL comes from the configuration alone.
  host.ints["AllowSystemPollDisable"] = 1;
  int channel = OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(Ask(client, "S005\n"), "005/OFL/ONL/RUN\n");
  // Address 0 is the system unit. With it in place and SystemUnitActive set, the same unit 5 is
  // reported with its channel on line.
  ArrangeUnit(channel, 1, UnitState{0, 1, 0});
  WithChannel(channel, [](qv::Channel& record) { record.SystemUnitActive = 1; });
  EXPECT_EQ(Ask(client, "S005\n"), kUnit5Running);
}

TEST_F(ProgramPortTest, LinesThatAreNotRecognisedGetNoAnswer) {
  OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  // Each ignored line is followed by S999: its answer must be the next line that arrives.
  for (const char* line : {"S005\r", "s005", "S05", "S0005", "S", "", " S005", "X005", "W", "005", "S005S005"}) {
    SCOPED_TRACE(testing::Message() << '"' << line << '"');
    // An answer to the ignored line would come back here in place of the one to S999.
    EXPECT_EQ(Ask(client, std::string(line) + "\nS999\n"), kBad);
  }
  // Also catches an ignored line that was answered with kBad. The loop could not tell that from
  // the answer to S999, but one kBad would be left unread and would turn up here.
  EXPECT_EQ(Ask(client, "S005\n"), kUnit5Running);
}

// The three characters are read as atoi would: leading white space and one sign are accepted,
// reading stops at the first character that is not a digit, and no digits give 0. So "5ab" is 5,
// "+05" is 5, "-05" is -5 and "x05" is 0. No unit 0 is in use here, so 0 gets kBad, and 256 must
// not wrap round to a valid address.
TEST_F(ProgramPortTest, SelectLineReadsItsThreeCharactersAsADecimalNumber) {
  OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"S005\n", kUnit5Running}, {"S999\n", kBad},          {"Sabc\n", kBad},           {"S256\n", kBad},
      {"S-05\n", kBad},          {"S   \n", kBad},          {"S+-5\n", kBad},           {"S 05\n", kUnit5Running},
      {"S+05\n", kUnit5Running}, {"S5ab\n", kUnit5Running}, {"S\t05\n", kUnit5Running}, {"S  5\n", kUnit5Running},
      {"S05x\n", kUnit5Running}, {"Sx05\n", kBad},          {"S004\n", kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Ask(client, c.line), c.expected);
  }
}

// The search goes through channels in ascending order and through each channel's units by index,
// skipping records not in use. State plays no part: the off-line unit 5 at index 2 wins over the
// on-line ones at index 3 and on the second channel.
TEST_F(ProgramPortTest, SelectTakesTheFirstUnitInUseInTableOrder) {
  int first = Open("North");
  int second = Open("South");
  // The expected answers below depend on North having the lower channel number.
  ASSERT_LT(first, second);
  ArrangeUnit(first, 2, UnitState{5, 0, 0});     // unit 5, off line
  ArrangeUnit(first, 3, UnitState{5, 1, 2});     // a later unit 5 on the same channel
  ArrangeUnit(second, 0, UnitState{5, 1, 1});    // unit 5 on the higher channel
  ArrangeUnit(first, 0, UnitState{7, 1, 0, 0});  // unit 7 not in use here
  ArrangeUnit(second, 1, UnitState{7, 1, 3});
  ArrangeUnit(second, 2, UnitState{0, 1, 0});  // the system unit
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(Ask(client, "S005\n"), "005/ONL/OFL/RUN\n");
  EXPECT_EQ(Ask(client, "S007\n"), "007/ONL/ONL/RPG\n");
  // Records that were never arranged are zeroed and so hold address 0 as well. They are not in use
  // and must be passed over; one of them would have shown the unit as OFL.
  EXPECT_EQ(Ask(client, "S000\n"), "000/ONL/ONL/RUN\n");
}

// A successful S line sets ProgramWriteLength of the unit's channel to 0 and leaves
// ProgramWritePending as it was, so the length alone tells that the text is gone. Other channels
// keep theirs.
TEST_F(ProgramPortTest, SelectDropsTheChannelsWaitingWriteText) {
  int first = Open("North");
  int second = Open("South");
  ArrangeUnit(second, 0, UnitState{5, 1, 0});
  for (int channel : {first, second}) {
    WithChannel(channel, [](qv::Channel& record) {
      // A length and a flag without any text are enough, because the selection is expected to
      // change the length and nothing else checked here.
      record.ProgramWriteLength = 9;
      record.ProgramWritePending = 1;
    });
  }
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(Ask(client, "S005\n"), kUnit5Running);
  WithChannel(second, [](qv::Channel& record) {
    EXPECT_EQ(record.ProgramWriteLength, 0);
    EXPECT_EQ(record.ProgramWritePending, 1);
  });
  WithChannel(first, [](qv::Channel& record) { EXPECT_EQ(record.ProgramWriteLength, 9); });
  // A selection that finds no unit changes no channel.
  WithChannel(second, [](qv::Channel& record) { record.ProgramWriteLength = 9; });
  EXPECT_EQ(Ask(client, "S006\n"), kBad);
  WithChannel(second, [](qv::Channel& record) { EXPECT_EQ(record.ProgramWriteLength, 9); });
}

TEST_F(ProgramPortTest, SeveralLinesInOneSegmentAreHandledInOrder) {
  int channel = OpenWithUnit5();
  ArrangeUnit(channel, 1, UnitState{6, 0, 1});
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  // One Send carries four lines, so the server must go on with what is left in its input after the
  // first line feed instead of waiting for more to arrive.
  ASSERT_TRUE(client.Send("S005\nS999\nS006\nS005\n"));
  EXPECT_EQ(client.ReadLine(), kUnit5Running);
  EXPECT_EQ(client.ReadLine(), kBad);
  EXPECT_EQ(client.ReadLine(), "006/ONL/OFL/LPG\n");
  EXPECT_EQ(client.ReadLine(), kUnit5Running);
}

TEST_F(ProgramPortTest, LineSplitOverTwoSegmentsIsHandledWhenItsLineFeedArrives) {
  OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("S0"));
  EXPECT_EQ(client.ReadFor(400), "");  // a few server cycles: no answer to half a line
  // Completes the first line and starts the next in the same segment: "S9" must stay in the input
  // when "S005" is taken out, or the "99" that follows would not form S999.
  ASSERT_TRUE(client.Send("05\nS9"));
  EXPECT_EQ(client.ReadLine(), kUnit5Running);
  ASSERT_TRUE(client.Send("99\n"));
  EXPECT_EQ(client.ReadLine(), kBad);
}

// A W line goes to the channel of the unit chosen by the last S line on the connection. The text
// is stored without the W and without the line feed, so "W005001002003\n" leaves 12 characters,
// and ProgramWritePending is set to 1.
TEST_F(ProgramPortTest, WriteLineLeavesItsTextInTheSelectedChannel) {
  int first = Open("North");
  int second = Open("South");
  ArrangeUnit(second, 0, UnitState{5, 1, 0});
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  // S999 afterwards clears the selection without touching any channel; its answer shows that the
  // W line before it has been handled.
  ASSERT_EQ(Ask(client, "W005001002003\nS999\n"), kBad);
  WithChannel(second, [](qv::Channel& record) {
    EXPECT_EQ(record.ProgramWriteLength, 12);
    EXPECT_EQ(record.ProgramWritePending, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.ProgramWriteText), 12), "005001002003");
  });
  WithChannel(first, [](qv::Channel& record) {
    EXPECT_EQ(record.ProgramWriteLength, 0);
    EXPECT_EQ(record.ProgramWritePending, 0);
  });

  struct Case {
    std::string what;
    std::string text;  // after the W
    int16_t expectedLength;
    std::string expectedText;  // the first characters of ProgramWriteText afterwards
  } cases[] = {
      {"carriage return kept", "005001\r", 7, "005001\r"},
      {"one character", "9", 1, "9"},
      {"511 characters", std::string(511, '7'), 511, std::string(511, '7')},
      {"512 characters: nothing copied", std::string(512, '8'), 0, std::string(511, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that the 1 expected below can only come from this case's W line.
    WithChannel(second, [](qv::Channel& record) { record.ProgramWritePending = 0; });
    // Selects again because S999 ended the selection. It also sets the length to 0, so the text of
    // the previous case no longer counts as waiting and the W line is not answered with
    // W/REPLACED.
    ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
    ASSERT_EQ(Ask(client, "W" + c.text + "\nS999\n"), kBad);
    WithChannel(second, [&](qv::Channel& record) {
      EXPECT_EQ(record.ProgramWriteLength, c.expectedLength);
      EXPECT_EQ(record.ProgramWritePending, 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.ProgramWriteText), c.expectedText.size()),
                c.expectedText);
    });
  }

  // "W" alone is not a write.
  WithChannel(second, [](qv::Channel& record) { record.ProgramWritePending = 0; });
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  ASSERT_EQ(Ask(client, "W\nS999\n"), kBad);
  WithChannel(second, [](qv::Channel& record) {
    EXPECT_EQ(record.ProgramWritePending, 0);
    EXPECT_EQ(record.ProgramWriteLength, 0);  // cleared by the S005 before
  });
}

TEST_F(ProgramPortTest, WriteLineReachesASimulatedUnitAndItsAnswerIsPushed) {
  host.ints["TurnOffPoll"] = 1;  // only the init sequence and the program packet go on the line
  SimLine line(host, "COM1");
  line.sim.AddUnit(5);
  const int channel = Open("COM1", 4);
  Dcb initChannel = FakeHost::MakeDcb(2, static_cast<int16_t>(channel));
  FakeHost::Call(initChannel);
  ASSERT_EQ(initChannel.driverError, 0);
  const char* unitName = "5";
  uint8_t initBlock[14 + sizeof unitName] = {};
  // Copies the pointer itself, not the digit it points to, to offset 14 of the block. memcpy is
  // used because that offset is not aligned for a pointer.
  std::memcpy(initBlock + 14, &unitName, sizeof unitName);
  Dcb initUnit = FakeHost::MakeDcb(3, static_cast<int16_t>(channel));
  initUnit.buf = initBlock;
  FakeHost::Call(initUnit);
  ASSERT_EQ(initUnit.driverError, 0);
  // Gives the simulated line time to finish the init sequence; the S005 below expects the unit to
  // be on line already.
  host.Advance(5000);

  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  // Unit 5, two data bytes, command code 100, data 7 and 8.
  ASSERT_TRUE(client.Send("W005002100007008\n"));
  // The W line has no answer to wait for, so the flag is watched instead. If the clock were
  // advanced sooner, the 2000 ms could pass before the server thread had stored the text, and no
  // packet would be sent.
  ASSERT_TRUE(WaitUntil([&] {
    bool pending = false;
    WithChannel(channel, [&](qv::Channel& record) { pending = record.ProgramWritePending == 1; });
    return pending;
  }));
  host.Advance(2000);  // the scheduler sends the packet; the unit's answer lands in ProgramBuffer
  EXPECT_EQ(line.sim.Find(5)->counters.programPackets, 1u);

  // The stored entry: its length, then the answer from the address through the trailing zero.
  qvsim::Bytes answer = qvsim::FrameAnswer(5, qvsim::Answer{0x00, {100, 2, 7, 8}}, 1);
  ASSERT_EQ(answer.front(), 0);
  answer.erase(answer.begin());
  // The length byte counts itself, hence size() + 1. The framed answer starts with a zero that is
  // not stored, so it is removed first and the length takes its place.
  answer.insert(answer.begin(), static_cast<uint8_t>(answer.size() + 1));
  std::string digits;
  for (uint8_t byte : answer) {
    char group[4];
    // Each byte becomes three decimal digits with leading zeros, so 7 is "007" and 100 is "100".
    std::snprintf(group, sizeof group, "%03u", static_cast<unsigned>(byte));
    digits += group;
  }
  // The selection made before the W line is still in force, so the answer is pushed without the
  // client asking for it.
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN/" + digits + "\n");
  EXPECT_EQ(BufferUsed(channel), 0);
}

// The selection belongs to the connection and starts out empty; a failed S line empties it again.
// Both channels hold a unit 5, so a W line that looked up its unit by the address in its text
// would be noticed here.
TEST_F(ProgramPortTest, WriteLineWithoutSelectionTouchesNoChannel) {
  int first = OpenWithUnit5("North");
  int second = OpenWithUnit5("South");
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("W005001002003\n"));  // nothing selected yet on this connection
  ASSERT_EQ(Ask(client, "S999\n"), kBad);
  ASSERT_EQ(Ask(client, "W005001002003\nS999\n"), kBad);  // selection cleared by S999
  for (int channel : {first, second}) {
    WithChannel(channel, [](qv::Channel& record) {
      EXPECT_EQ(record.ProgramWritePending, 0);
      EXPECT_EQ(record.ProgramWriteLength, 0);
      EXPECT_EQ(record.ProgramWriteText[0], 0);
    });
  }
}

// A W line whose channel still holds the client's earlier text, not yet taken by the scheduler (no
// scheduler runs here), replaces it and says so; a text dropped by S is not reported again.
TEST_F(ProgramPortTest, WriteLineThatReplacesAWaitingTextIsAnsweredAsReplaced) {
  int channel = OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  // Reads a single answer for two W lines. The first finds length 0 after S005 and is silent, the
  // second finds 12 characters waiting.
  EXPECT_EQ(Ask(client, "W005001100007\nW005001100008\n"), "W/REPLACED\n");
  EXPECT_EQ(Ask(client, "W005001100009\n"), "W/REPLACED\n");
  WithChannel(channel, [](qv::Channel& record) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.ProgramWriteText), 12), "005001100009");
  });
  // S drops the waiting text: the next W replaces nothing and gets no answer.
  ASSERT_TRUE(client.Send("S005\nW005001100007\nS999\n"));
  EXPECT_EQ(client.ReadLine(), kUnit5Running);
  EXPECT_EQ(client.ReadLine(), kBad);
}

TEST_F(ProgramPortTest, StoredAnswersArePushedAsDigitGroupsOnePerCycle) {
  int channel = OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  // The first byte of an entry is its length, itself included: 08 and 06 make the 14 bytes
  // expected below.
  StoreProgramAnswer(channel, "08 01 02 03 FA FF 00 09");
  StoreProgramAnswer(channel, "06 05 0A 14 1E 00");
  // Without a selection nothing is pushed and the entries stay.
  EXPECT_EQ(client.ReadFor(400), "");
  EXPECT_EQ(BufferUsed(channel), 14);

  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  // The head is the status line with a slash in place of the line feed, followed by the entry's
  // bytes as digit groups, length byte first. FA and FF become 250 and 255. The entries leave in
  // the order in which they were stored.
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN/008001002003250255000009\n");
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN/006005010020030000\n");
  EXPECT_EQ(BufferUsed(channel), 0);

  // The head shows the unit's state when the entry is pushed: no mode word for mode 6.
  ArrangeUnit(channel, 0, UnitState{5, 0, 6});
  StoreProgramAnswer(channel, "06 05 01 02 03 00");
  EXPECT_EQ(client.ReadLine(), "005/ONL/OFL//006005001002003000\n");

  // The longest entry: 255 bytes.
  std::string entry = "FF";
  std::string digits = "255";
  // Adds the bytes 1 to 254 after the length byte FF, which makes 255 bytes and 765 digits, the
  // most a one-byte length can describe.
  for (int i = 1; i < 255; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", i);
    entry += hex;
    char decimal[4];
    std::snprintf(decimal, sizeof decimal, "%03d", i);
    digits += decimal;
  }
  StoreProgramAnswer(channel, entry);
  EXPECT_EQ(client.ReadLine(), "005/ONL/OFL//" + digits + "\n");
  EXPECT_EQ(BufferUsed(channel), 0);
}

TEST_F(ProgramPortTest, NoEntryIsTakenForAClientThatHasGone) {
  int channel = OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  // Closed before the entry is stored, so the server still holds a selection with something to
  // push but has nobody to push it to. An entry taken now would be lost.
  client.Close();
  StoreProgramAnswer(channel, "06 05 01 02 03 00");
  // Several server cycles after the close, with the selection the client made.
  EXPECT_TRUE(HoldsFor([&] { return BufferUsed(channel) == 6; }, 500));
  TcpClient next;
  ASSERT_TRUE(ConnectServed(next));
  // Still 6 after the new client was served: the earlier client's selection was not passed on to
  // it.
  EXPECT_EQ(BufferUsed(channel), 6);
}

TEST_F(ProgramPortTest, EntriesThatCannotBeSplitAreDroppedNotPushed) {
  host.ints["ProgramPort"] = 0;  // no server thread: the function is called directly
  int channel = OpenWithUnit5();
  qv::ProgramPortSelection selection;
  char answer[qv::kStatusLineSize];
  ASSERT_EQ(qv::HandleProgramPortLine(selection, "S005", 4, answer), 16);
  EXPECT_EQ(std::string(answer, 16), kUnit5Running);
  char head[qv::kStatusLineSize];
  char digits[qv::kDigitGroupsSize];
  int headLength = 0, digitsLength = 0;
  for (const qvtest::MalformedProgramBuffer& c : qvtest::kMalformedProgramBuffers) {
    SCOPED_TRACE(c.what);
    WithChannel(channel, [&](qv::Channel& record) {
      Bytes bytes = FromHex(c.bytes);
      std::memcpy(record.ProgramBuffer, bytes.data(), bytes.size());
      record.ProgramBufferUsed = c.used;
    });
    EXPECT_FALSE(qv::TakeProgramPortAnswer(selection, head, headLength, digits, digitsLength));
    EXPECT_EQ(BufferUsed(channel), 0);
  }
  StoreProgramAnswer(channel, "06 05 01 02 03 00");
  ASSERT_TRUE(qv::TakeProgramPortAnswer(selection, head, headLength, digits, digitsLength));
  EXPECT_EQ(std::string(head, headLength), "005/ONL/ONL/RUN/");
  EXPECT_EQ(std::string(digits, digitsLength), "006005001002003000\n");
}

// A selection is checked again each time it is used. It holds as long as the same opening of the
// channel still has the unit in use under the same address; a matching record position or channel
// number is not enough.
TEST_F(ProgramPortTest, SelectionIsNotFollowedIntoAStoppedUnitOrAClosedChannel) {
  // Stays open so that closing North is not the last close, which would end the server and the
  // connection. It also makes North the second channel opened, whose memory is memories[1].
  int keep = Open("Keep");
  int channel = OpenWithUnit5("North");
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);

  // The unit is stopped: no push, and a W line goes nowhere.
  ArrangeUnit(channel, 0, UnitState{5, 1, 0, 0});
  StoreProgramAnswer(channel, "06 05 01 02 03 00");
  ASSERT_EQ(Ask(client, "W005001002\nS999\n"), kBad);
  EXPECT_EQ(BufferUsed(channel), 6);
  WithChannel(channel, [](qv::Channel& record) { EXPECT_EQ(record.ProgramWritePending, 0); });

  ArrangeUnit(channel, 0, UnitState{5, 1, 0});
  // Once the unit is in use again it needs a new S line. The entry stored while it was stopped has
  // been kept and is pushed now.
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN/006005001002003000\n");
  // Another unit took the record's place with a different address.
  ArrangeUnit(channel, 0, UnitState{9, 1, 0});
  StoreProgramAnswer(channel, "06 09 01 02 03 00");
  EXPECT_EQ(client.ReadFor(400), "");
  EXPECT_EQ(BufferUsed(channel), 6);

  // The channel is closed while selected; its memory goes back to the host, who reuses it.
  ArrangeUnit(channel, 0, UnitState{5, 1, 0});
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN/006009001002003000\n");
  Close(channel);
  ChannelMemory& memory = *host.memories[1];
  const size_t recordSize = sizeof(qv::Channel);
  const size_t unitsSize = sizeof(qv::Unit) * 8;
  {
    // What the closing published under the lock is seen by the server from now on.
    qv::platform::Guard<qv::platform::RecursiveLock> guard(qv::ProgramLock());
  }
  // Fills the returned memory with a pattern, so that a later write through the old selection
  // shows up as a changed byte in the count at the end.
  std::memset(memory.channel.get(), 0xA5, recordSize);
  std::memset(memory.units.get(), 0xA5, unitsSize);
  // A new channel in the same slot with its own unit 5 is not the selected one either.
  int reopened = OpenWithUnit5("West");
  // Same slot number and same unit address as before, so a selection kept as those two numbers
  // alone would wrongly reach the new channel.
  ASSERT_EQ(reopened, channel);
  StoreProgramAnswer(reopened, "06 05 01 02 03 00");
  ASSERT_TRUE(client.Send("W005001002\n"));
  // Covers both directions: the waiting entry of the new channel is not pushed, and the W line
  // brings no answer.
  EXPECT_EQ(client.ReadFor(400), "");
  EXPECT_EQ(Ask(client, "S999\n"), kBad);
  WithChannel(reopened, [](qv::Channel& record) {
    EXPECT_EQ(record.ProgramWritePending, 0);
    EXPECT_EQ(record.ProgramBufferUsed, 6);
  });
  const auto* channelBytes = reinterpret_cast<const uint8_t*>(memory.channel.get());
  const auto* unitBytes = reinterpret_cast<const uint8_t*>(memory.units.get());
  size_t changed = 0;
  for (size_t i = 0; i < recordSize; ++i) changed += channelBytes[i] != 0xA5;
  for (size_t i = 0; i < unitsSize; ++i) changed += unitBytes[i] != 0xA5;
  EXPECT_EQ(changed, 0u);
  WithChannel(keep, [](qv::Channel& record) { EXPECT_EQ(record.ProgramWritePending, 0); });
}

TEST_F(ProgramPortTest, InputOf767BytesWithoutLineFeedDropsTheClientWhenMoreArrives) {
  OpenWithUnit5();
  {
    // This client lives in a block of its own so that it is gone before the next one connects; the
    // server serves one at a time.
    TcpClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(std::string(766, 'x') + "\nS005\n"));  // the longest line that fits
    EXPECT_EQ(client.ReadLine(), kUnit5Running);
    // 766 bytes leave room for one more, and the line feed arriving in the next segment takes it.
    ASSERT_TRUE(client.Send(std::string(766, 'x')));
    ASSERT_TRUE(client.Send("\nS005\n"));
    EXPECT_EQ(client.ReadLine(), kUnit5Running);
  }
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  // Fills the input with 767 bytes and no line feed. There is no room for the one that follows, so
  // the line can never be completed and the client is dropped, together with the S005 behind it.
  ASSERT_TRUE(client.Send(std::string(767, 'x')));
  ASSERT_TRUE(client.Send("\nS005\n"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.received(), "");
  // The server listens again.
  TcpClient next;
  ASSERT_TRUE(next.Connect(port));
  EXPECT_EQ(Ask(next, "S005\n"), kUnit5Running);
}

TEST_F(ProgramPortTest, IdleClientIsDropped) {
  qv::SetProgramPortIdleTime(500);
  OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("S005\n"));
  // Read after the send, so the server may have started its idle time slightly earlier. That is
  // why the lower bound below is 400 ms and not the full 500.
  const auto lastSend = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadLine(), kUnit5Running);
  ASSERT_TRUE(client.WaitClosed(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - lastSend, std::chrono::milliseconds(400));
  TcpClient next;
  ASSERT_TRUE(next.Connect(port));
  EXPECT_EQ(Ask(next, "S005\n"), kUnit5Running);
}

TEST_F(ProgramPortTest, CommandLinesRestartTheIdleTime) {
  qv::SetProgramPortIdleTime(1000);
  OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  bool select = true;
  while (std::chrono::steady_clock::now() < end) {
    // An S line, or a W line that reaches the selected unit's channel.
    if (select) {
      EXPECT_EQ(Ask(client, "S005\n"), kUnit5Running);
    } else {
      ASSERT_TRUE(client.Send("W005000099\n"));
    }
    select = !select;
    EXPECT_EQ(client.ReadFor(300), "");
    ASSERT_FALSE(client.closedByServer());
  }
  EXPECT_TRUE(client.WaitClosed(5000));
}

// A client that only keeps the port, with lines that are not commands, is dropped on time.
TEST_F(ProgramPortTest, EmptyAndUnknownLinesDoNotRestartTheIdleTime) {
  qv::SetProgramPortIdleTime(1000);
  OpenWithUnit5();
  const char* lines[] = {"\n", "\r\n", "X\n", "s005\n", "S05\n", "S0050\n", "W\n", "W005000099\n"};
  for (const char* line : lines) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    TcpClient client;
    ASSERT_TRUE(client.Connect(port));
    const auto connected = std::chrono::steady_clock::now();
    bool closed = false;
    // A W line without a selection reaches no channel: not a command either.
    while (!closed && std::chrono::steady_clock::now() - connected < std::chrono::milliseconds(4000)) {
      client.SendWithoutWaiting(line);
      closed = client.WaitClosed(100);
    }
    const auto elapsed = std::chrono::steady_clock::now() - connected;
    EXPECT_TRUE(closed);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  }
}

TEST_F(ProgramPortTest, BytesOfALineNotCompletedDoNotRestartTheIdleTime) {
  qv::SetProgramPortIdleTime(1000);
  OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  const auto lastLine = std::chrono::steady_clock::now();
  // One byte every 200 ms, never the line feed.
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - lastLine < std::chrono::milliseconds(4000)) {
    client.SendWithoutWaiting("x");
    closed = client.WaitClosed(200);
  }
  const auto elapsed = std::chrono::steady_clock::now() - lastLine;
  EXPECT_TRUE(closed);
  // The idle time runs from the server's receipt of the command, a little before the client had its
  // answer, and the server looks at it between its own waits: a closing just under 900 ms after the
  // answer was seen is still the full second.
  EXPECT_GE(elapsed, std::chrono::milliseconds(800));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  EXPECT_EQ(client.received(), "");
}

TEST_F(ProgramPortTest, ClientThatDoesNotTakeItsAnswersIsDroppedAndTheNextIsServed) {
  qv::SetProgramPortSendTime(500);  // the idle time stays at its 60 s
  OpenWithUnit5();
  TcpClient flooder;
  ASSERT_TRUE(WaitUntil([&] { return flooder.ConnectOnce(port, 4096); }));
  std::string lines;
  // 10,000 bytes to send, which ask for 32,000 bytes of answers, so the unread answers pile up
  // faster than the requests.
  for (int i = 0; i < 2000; ++i) lines += "S005\n";
  // Select lines, their answers never read, until the server stops taking them: its answers no
  // longer go out, so it reads no more, and the client's own sends stop going through.
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  auto lastProgress = start;
  // 300 ms without a byte accepted counts as stalled. The limits of 20 s and 256 MiB end the loop
  // if the server keeps on reading.
  while (std::chrono::steady_clock::now() - lastProgress < std::chrono::milliseconds(300) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20) && sent < (size_t{256} << 20)) {
    const size_t now = flooder.SendWithoutWaiting(lines);
    sent += now;
    if (now > 0) lastProgress = std::chrono::steady_clock::now();
    // With no descriptors to watch, poll is just a pause of 1 ms.
    poll(nullptr, 0, 1);
  }
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_LT(stalled - start, std::chrono::seconds(20));
  // Another client is served well within the idle time.
  TcpClient next;
  ASSERT_TRUE(ConnectServed(next));
  // The bound lies well above the send time of 500 ms and far below the idle time of 60 s, so it
  // shows which of the two dropped the flooder.
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, std::chrono::milliseconds(3000));
  EXPECT_EQ(Ask(next, "S005\n"), kUnit5Running);
  EXPECT_TRUE(flooder.WaitClosed(5000));
}

TEST_F(ProgramPortTest, IdleClientIsDroppedEvenWhileAnswersArePushed) {
  qv::SetProgramPortIdleTime(500);
  int channel = OpenWithUnit5();
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  // 40 entries of 6 bytes, 240 in all. At one entry per server cycle they take longer to push than
  // the idle time lasts.
  for (int i = 0; i < 40; ++i) StoreProgramAnswer(channel, "06 05 01 02 03 00");
  ASSERT_TRUE(client.WaitClosed(5000));
  int pushed = 0;
  const std::string& text = client.received();
  // Counts the complete pushed lines; ++at steps past the start of a match so that find goes on to
  // the next one.
  for (size_t at = 0; (at = text.find("005/ONL/ONL/RUN/006005001002003000\n", at)) != std::string::npos; ++at) ++pushed;
  EXPECT_GE(pushed, 1);
  EXPECT_LT(pushed, 40);
  // What was not received must still be in the buffer: with 3 pushed, 37 entries or 222 bytes
  // remain. An entry taken but not delivered would break the sum.
  EXPECT_EQ(BufferUsed(channel), 6 * (40 - pushed));
}

TEST_F(ProgramPortTest, FurtherClientsAreClosedAtOnceWhileOneIsServed) {
  OpenWithUnit5();
  TcpClient first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_EQ(Ask(first, "S005\n"), kUnit5Running);
  // The port stays the server's while a client is served: no other socket can take it over.
  EXPECT_TRUE(IsListening(port));
  // SO_REUSEADDR lets a bind succeed over mere connections on the port but, on Linux, not over a
  // listening socket. The attempt would therefore get through if the server closed its listening
  // socket while serving.
  const int thief = TakePort(port, true);
  EXPECT_LT(thief, 0);
  if (thief >= 0) close(thief);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TcpClient other;
    ASSERT_TRUE(other.ConnectOnce(port));
    other.SendWithoutWaiting("S005\n");
    EXPECT_TRUE(other.WaitClosed(2000));
    EXPECT_EQ(other.received(), "");
  }
  EXPECT_EQ(Ask(first, "S005\n"), kUnit5Running);
  first.Close();
  TcpClient next;
  ASSERT_TRUE(ConnectServed(next));
  EXPECT_EQ(Ask(next, "S005\n"), kUnit5Running);
}

TEST_F(ProgramPortTest, ServerEndsAtTheLastCloseAndStartsAgainAtTheNextOpen) {
  int first = OpenWithUnit5("North");
  int second = Open("South");
  TcpClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_EQ(Ask(client, "S005\n"), kUnit5Running);
  Close(first);
  EXPECT_EQ(qv::Process().serverRunning.load(), 1);
  // The client stays connected while South is open, but North's unit can no longer be found.
  EXPECT_EQ(Ask(client, "S005\n"), kBad);  // the unit's channel is gone
  Close(second);
  EXPECT_EQ(qv::Process().serverRunning.load(), 0);
  EXPECT_EQ(qv::Process().watcherRunning.load(), 0);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(IsListening(port));
  TcpClient refused;
  EXPECT_FALSE(refused.ConnectOnce(port));

  // The first client's socket is still open, so the old connection may still occupy the port; the
  // new server has to listen on it all the same.
  OpenWithUnit5("East");
  TcpClient again;
  ASSERT_TRUE(again.Connect(port));
  EXPECT_EQ(Ask(again, "S005\n"), kUnit5Running);
}

TEST_F(ProgramPortTest, LastCloseEndsAWaitForAConnection) {
  int channel = Open("North");
  // Makes sure that the close meets a server already waiting for a connection, not one that is
  // still starting.
  ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }));
  const auto start = std::chrono::steady_clock::now();
  Close(channel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(qv::Process().serverRunning.load(), 0);
}

TEST_F(ProgramPortTest, ListenFailureIsLoggedOnceAndTheServerKeepsTrying) {
  struct Case {
    const char* what;
    const char* address;
    bool portTaken;
  } cases[] = {
      {"port in use", "127.0.0.1", true},
      {"not an address", "300.1.2.3", false},
      {"no interface with that address", "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.strings["ProgramPortAddress"] = c.address;
    const int blocker = c.portTaken ? TakePort(port, false) : -1;
    ASSERT_EQ(blocker >= 0, c.portTaken);
    const std::string error =
        "Error: program port cannot listen on " + Endpoint(c.address) + "; trying again every 1000 ms";
    const int channel = Open("North");
    EXPECT_TRUE(WaitUntil([&] { return LogCount(logs.path(), error) == 1; }, 3000));
    // Tried again, logged once, and the server goes on.
    EXPECT_TRUE(HoldsFor([] { return qv::Process().serverRunning.load() == 1; }, 2200));
    EXPECT_EQ(LogCount(logs.path(), error), 1);
    // It still ends at once with the last channel.
    const auto start = std::chrono::steady_clock::now();
    Close(channel);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(qv::Process().serverRunning.load(), 0);
    if (blocker >= 0) close(blocker);
    // Starts the next case with an empty log. The last channel is closed by now, and the directory
    // is created again because the next case logs to the same path.
    std::filesystem::remove_all(logs.path() + "/");
    std::filesystem::create_directory(logs.path());
  }
}

TEST_F(ProgramPortTest, PortInUseIsListenedOnOnceItIsFree) {
  const int blocker = TakePort(port, false);
  ASSERT_GE(blocker, 0);
  OpenWithUnit5();
  const std::string error = "Error: program port cannot listen on " + Endpoint("127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(logs.path(), error) == 1; }, 3000));
  close(blocker);
  TcpClient client;
  // The server's next attempt can be up to 1000 ms away, so the first connects may be refused;
  // ConnectServed repeats them until one is answered.
  ASSERT_TRUE(ConnectServed(client));
  EXPECT_EQ(Ask(client, "S005\n"), kUnit5Running);
  EXPECT_EQ(LogCount(logs.path(), "Program port listening on " + Endpoint("127.0.0.1")), 1);
}

TEST_F(ProgramPortTest, NoServerWithProgramPortZero) {
  host.ints["ProgramPort"] = 0;
  // A channel is open, which would otherwise start the server. The port number chosen in SetUp is
  // still in port, so the connect below tries the one the server would have used.
  OpenWithUnit5();
  EXPECT_EQ(qv::Process().serverRunning.load(), 0);
  EXPECT_EQ(qv::Process().watcherRunning.load(), 0);
  TcpClient client;
  EXPECT_FALSE(client.ConnectOnce(port));
}

}  // namespace
