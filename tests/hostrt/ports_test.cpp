// Ports by name: serial lines on a pseudo-terminal, the echo of half-duplex adapters, TCP device
// servers, and the errors of names that lead nowhere.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hostrt_support.h"

namespace hostrt {
namespace {

const std::string kRequest = "00 00 01 05 07 03 00";       // status word of unit 1
const std::string kAnswer = "00 00 01 04 19 00 00 1C 00";  // its answer, mode 0

struct EchoCase {
  const char* name;
  bool dropEcho;
  std::vector<std::string> chunks;  // what the adapter sends back, piece by piece
  std::string expected;             // what the driver gets to read
};

class EchoDropTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoDropTest, TheDriverReadsOnlyWhatTheUnitSent) {
  const EchoCase& c = GetParam();
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  qvhost::Port port;
  qvhost::PortSettings settings;
  settings.dropEcho = c.dropEcho;
  ASSERT_TRUE(port.Open(pty.slavePath(), settings, error)) << error;
  const Bytes request = FromHex(kRequest);
  ASSERT_EQ(port.Write(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  // The request itself arrives on the other side whole.
  Bytes sent;
  while (sent.size() < request.size() && WaitReadable(pty.master(), 1000)) {
    uint8_t buffer[64];
    const ssize_t got = read(pty.master(), buffer, sizeof buffer);
    if (got <= 0) break;
    sent.insert(sent.end(), buffer, buffer + got);
  }
  EXPECT_EQ(Hex(sent), kRequest);

  Bytes received;
  for (const std::string& chunk : c.chunks) {
    WriteAll(pty.master(), FromHex(chunk));
    // Each piece is read on its own, so that an echo spread over several reads is seen that way.
    ASSERT_TRUE(WaitReadable(port.Fd(), 1000));
    uint8_t buffer[256];
    const int count = port.Read(buffer, sizeof buffer);
    ASSERT_GE(count, 0);
    received.insert(received.end(), buffer, buffer + count);
  }
  const size_t want = FromHex(c.expected).size();
  while (received.size() < want && WaitReadable(port.Fd(), 500)) {
    uint8_t buffer[256];
    const int count = port.Read(buffer, sizeof buffer);
    if (count <= 0) break;
    received.insert(received.end(), buffer, buffer + count);
  }
  EXPECT_EQ(Hex(received), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoDropTest,
    ::testing::Values(
        EchoCase{"EchoAndAnswerTogether", true, {kRequest + " " + kAnswer}, kAnswer},
        EchoCase{"EchoAloneThenAnswer", true, {kRequest, kAnswer}, kAnswer},
        EchoCase{"EchoInTwoPiecesAnswerWithTheSecond", true, {"00 00 01", "05 07 03 00 " + kAnswer}, kAnswer},
        // An adapter that does not echo after all: the answer begins like the request and must
        // come through whole.
        EchoCase{"NoEchoAnswerSharesTheFirstBytes", true, {kAnswer}, kAnswer},
        EchoCase{"NoEchoAnswerSplitInsideTheSharedBytes", true, {"00 00", "01 04 19 00 00 1C 00"}, kAnswer},
        // Only one echo is expected per request; the same bytes again are line data.
        EchoCase{"OneEchoPerRequest", true, {kRequest + " " + kAnswer, kRequest}, kAnswer + " " + kRequest},
        EchoCase{"OptionOffKeepsTheEcho", false, {kRequest + " " + kAnswer}, kRequest + " " + kAnswer}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

TEST(EchoDrop, AUnitBehindAnEchoingAdapterComesOnLineAndAnswers) {
  SimulatedLine line;
  qvsim::Unit* unit = line.sim.AddUnit(1);
  unit->SetWord(3, 321);
  line.host.SetParam("SetRTCAtNormalise", "0");
  std::string error;
  SimulatedLine::Options options;
  options.echoingAdapter = true;
  options.dropEcho = true;
  ASSERT_TRUE(line.Open(error, options)) << error;
  int index = -1;
  ASSERT_EQ(line.BringOnLine("1", index), 0);
  const Outcome read =
      Exchange(line.host, line.channel, index, kRead, kIntegerPolled, WordAddress(3), kInteger, "", 3000);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(read.value, "321");
  EXPECT_GT(line.echoing->echoedBytes, 0u);
  // Every packet sent brought exactly one packet back: no echo was taken for an answer.
  const DriverStats stats = line.host.Statistics(line.channel);
  const int32_t invalid = stats.invalidPackets;
  const int32_t received = stats.packetsReceived;
  const int32_t sent = stats.sentPackets;
  EXPECT_EQ(invalid, 0);
  EXPECT_GE(sent, 3);  // status word, normalise, value read
  EXPECT_EQ(received, sent);
}

TEST(SerialPort, NothingWaitingIsNoErrorButAVanishedLineIs) {
  std::string error;
  auto pty = std::make_unique<qvcmd::Pty>();
  ASSERT_TRUE(pty->Open(error)) << error;
  qvhost::Port port;
  ASSERT_TRUE(port.Open(pty->slavePath(), qvhost::PortSettings{}, error)) << error;
  uint8_t buffer[16];
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
  WriteAll(pty->master(), FromHex("00 00 01"));
  ASSERT_TRUE(WaitReadable(port.Fd(), 1000));
  ASSERT_EQ(port.Read(buffer, sizeof buffer), 3);
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
  pty.reset();  // the other side of the line goes away
  EXPECT_EQ(port.Read(buffer, sizeof buffer), -1);
}

TEST(SerialPort, RefusesALineSpeedTheTerminalDoesNotHave) {
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  qvhost::Port port;
  qvhost::PortSettings settings;
  settings.baud = 12345;
  EXPECT_FALSE(port.Open(pty.slavePath(), settings, error));
  EXPECT_EQ(error, "unsupported line speed 12345");
  settings.baud = 115200;
  EXPECT_TRUE(port.Open(pty.slavePath(), settings, error)) << error;
  EXPECT_EQ(port.Baud(), 115200u);
  EXPECT_FALSE(port.IsTcp());
}

struct BadName {
  const char* name;
  const char* message;  // the beginning of the error
};

class BadPortNameTest : public ::testing::TestWithParam<BadName> {};

TEST_P(BadPortNameTest, OpenFailsWithAMessage) {
  qvhost::Port port;
  std::string error;
  EXPECT_FALSE(port.Open(GetParam().name, qvhost::PortSettings{}, error));
  EXPECT_THAT(error, ::testing::StartsWith(GetParam().message));
  EXPECT_EQ(port.Fd(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BadPortNameTest,
    ::testing::Values(BadName{"/nonexistent/ttyQV0", "cannot open /nonexistent/ttyQV0: No such file"},
                      BadName{"/dev/null", "/dev/null is not a serial line"},
                      BadName{"tcp:localhost", "a TCP port is named tcp:HOST:PORT, not tcp:localhost"},
                      BadName{"tcp::4001", "a TCP port is named tcp:HOST:PORT"},
                      BadName{"tcp:127.0.0.1:", "a TCP port is named tcp:HOST:PORT"},
                      BadName{"tcp:127.0.0.1:1", "cannot connect to 127.0.0.1:1"}));

TEST(HostPorts, ABadPortNameFailsTheChannelOpen) {
  qvhost::Host host;
  std::string error;
  ASSERT_TRUE(host.Attach(error)) << error;
  int32_t driverError = 0;
  EXPECT_EQ(host.OpenChannel("/nonexistent/ttyQV0", 2, driverError), -1);
  EXPECT_NE(driverError, 0);
  EXPECT_TRUE(host.channels.empty());
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class DeviceServer {
 public:
  DeviceServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      port_ = ntohs(local.sin_port);
    }
  }
  ~DeviceServer() {
    if (client >= 0) close(client);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  bool Accept() {
    if (!WaitReadable(listener_, 2000)) return false;
    client = accept(listener_, nullptr, nullptr);
    return client >= 0;
  }
  int client = -1;

 private:
  int listener_ = -1;
  int port_ = 0;
};

TEST(TcpPort, CarriesTheLineBothWaysAndNoticesTheServerGoing) {
  DeviceServer server;
  ASSERT_NE(server.port(), 0);
  qvhost::Port port;
  std::string error;
  ASSERT_TRUE(port.Open("tcp:127.0.0.1:" + std::to_string(server.port()), qvhost::PortSettings{}, error)) << error;
  EXPECT_TRUE(port.IsTcp());
  ASSERT_TRUE(server.Accept());

  const Bytes request = FromHex(kRequest);
  EXPECT_EQ(port.Write(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  Bytes atServer;
  while (atServer.size() < request.size() && WaitReadable(server.client, 1000)) {
    uint8_t buffer[64];
    const ssize_t got = read(server.client, buffer, sizeof buffer);
    if (got <= 0) break;
    atServer.insert(atServer.end(), buffer, buffer + got);
  }
  EXPECT_EQ(Hex(atServer), kRequest);

  WriteAll(server.client, FromHex(kAnswer));
  Bytes atPort;
  while (atPort.size() < FromHex(kAnswer).size() && WaitReadable(port.Fd(), 1000)) {
    uint8_t buffer[64];
    const int count = port.Read(buffer, sizeof buffer);
    if (count < 0) break;
    atPort.insert(atPort.end(), buffer, buffer + count);
  }
  EXPECT_EQ(Hex(atPort), kAnswer);
  // Nothing waiting: a read returns at once with nothing.
  uint8_t buffer[16];
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);

  EXPECT_FALSE(port.Gone());
  close(server.client);
  server.client = -1;
  ASSERT_TRUE(WaitReadable(port.Fd(), 1000));
  EXPECT_EQ(port.Read(buffer, sizeof buffer), -1);
  EXPECT_TRUE(port.Gone());
}

TEST(TcpPort, WritingToAServerThatHasGoneFailsWithoutEndingTheProgram) {
  DeviceServer server;
  ASSERT_NE(server.port(), 0);
  qvhost::Port port;
  std::string error;
  ASSERT_TRUE(port.Open("tcp:127.0.0.1:" + std::to_string(server.port()), qvhost::PortSettings{}, error)) << error;
  ASSERT_TRUE(server.Accept());
  close(server.client);
  server.client = -1;
  // The first write after the close may still be taken; the peer's reset fails a later one, which
  // must come back as a short write (by default a broken pipe would end the whole process).
  const Bytes request = FromHex(kRequest);
  int written = static_cast<int>(request.size());
  for (int attempt = 0; attempt < 20 && written == static_cast<int>(request.size()); ++attempt) {
    WaitReadable(port.Fd(), 50);
    written = port.Write(request.data(), static_cast<int>(request.size()));
  }
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(port.Gone());
}

TEST(HostPorts, ALineThatHasGoneIsClosedAndOpenedAgainOnceItIsBack) {
  DeviceServer server;
  ASSERT_NE(server.port(), 0);
  qvhost::Host host;
  std::vector<qvhost::Host::LineEvent> events;
  host.onLineState = [&](const qvhost::Host::LineEvent& event) { events.push_back(event); };
  std::string error;
  ASSERT_TRUE(host.Attach(error)) << error;
  int32_t driverError = -1;
  const std::string name = "tcp:127.0.0.1:" + std::to_string(server.port());
  const int channel = host.OpenChannel(name, 2, driverError);
  ASSERT_GE(channel, 0) << "driver error " << driverError;
  ASSERT_EQ(host.InitChannel(channel), 0);
  ASSERT_TRUE(server.Accept());
  qvhost::Port* port = host.PortByHandle(0);
  ASSERT_NE(port, nullptr);
  const int fd = port->Fd();
  EXPECT_TRUE(host.Loop().Watching(fd));
  EXPECT_TRUE(host.LineUp(channel));
  close(server.client);
  server.client = -1;
  // The end of the stream is read once: the line is closed, no longer watched (it would be
  // readable for ever and keep the loop from doing anything else), and said to be down.
  EXPECT_TRUE(RunUntil(
      host, [&] { return !host.Loop().Watching(fd); }, 1500));
  EXPECT_LT(port->Fd(), 0);
  EXPECT_FALSE(host.LineUp(channel));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, qvhost::Host::LineState::Down);
  EXPECT_EQ(events[0].channel, channel);
  EXPECT_EQ(events[0].port, name);
  // The server still listens: the line is opened again after the first back-off.
  const uint64_t lost = host.Loop().NowMs();
  ASSERT_TRUE(RunUntil(
      host, [&] { return host.LineUp(channel); }, qvhost::Host::kReconnectFirstMs + 1500));
  EXPECT_GE(host.Loop().NowMs() - lost, qvhost::Host::kReconnectFirstMs - 50);
  EXPECT_TRUE(server.Accept());
  EXPECT_TRUE(host.Loop().Watching(port->Fd()));
  EXPECT_EQ(host.Reconnects(channel), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].state, qvhost::Host::LineState::Up);
}

TEST(HostPorts, ALineThatStaysAwayIsTriedWithAGrowingBackOff) {
  auto server = std::make_unique<DeviceServer>();
  ASSERT_NE(server->port(), 0);
  qvhost::Host host;
  std::vector<uint64_t> tries;
  host.onLineState = [&](const qvhost::Host::LineEvent& event) {
    if (event.state == qvhost::Host::LineState::Down) tries.push_back(host.Loop().NowMs());
  };
  std::string error;
  ASSERT_TRUE(host.Attach(error)) << error;
  int32_t driverError = -1;
  const int channel = host.OpenChannel("tcp:127.0.0.1:" + std::to_string(server->port()), 2, driverError);
  ASSERT_GE(channel, 0) << "driver error " << driverError;
  ASSERT_EQ(host.InitChannel(channel), 0);
  ASSERT_TRUE(server->Accept());
  server.reset();  // the device server goes, and does not come back
  ASSERT_TRUE(RunUntil(
      host, [&] { return tries.size() >= 3; }, 5000));
  // Lost, then refused after 1 s, then after 2 s more.
  EXPECT_NEAR(static_cast<double>(tries[1] - tries[0]), 1000.0, 300.0);
  EXPECT_NEAR(static_cast<double>(tries[2] - tries[1]), 2000.0, 300.0);
  EXPECT_FALSE(host.LineUp(channel));
}

}  // namespace
}  // namespace hostrt
