// TCP device servers: one server named several ways is one device, and a connection the server does
// not answer is given up from the event loop without ever holding it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "hostrt_support.h"

namespace hostrt {
namespace {

struct NamePair {
  const char* a;
  const char* b;
  bool same;
};

class DeviceNamesTest : public ::testing::TestWithParam<NamePair> {};

TEST_P(DeviceNamesTest, NamesOfOneServerAreOneDevice) {
  EXPECT_EQ(qvhost::SameDevice(GetParam().a, GetParam().b), GetParam().same);
  EXPECT_EQ(qvhost::SameDevice(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceNamesTest,
                         ::testing::Values(NamePair{"tcp:127.0.0.1:4001", "tcp:127.0.0.1:4001", true},
                                           NamePair{"tcp:127.0.0.1:4001", "tcp:localhost:4001", true},
                                           NamePair{"tcp:127.0.0.1:4001", "tcp:127.1:4001", true},
                                           NamePair{"tcp:127.0.0.1:4001", "tcp:127.0.0.1:04001", true},
                                           NamePair{"tcp:127.0.0.1:4001", "tcp:0x7f000001:4001", true},
                                           NamePair{"tcp:127.0.0.1:4001", "tcp:127.0.0.1:4002", false},
                                           NamePair{"tcp:127.0.0.1:4001", "tcp:127.0.0.2:4001", false},
                                           NamePair{"tcp:127.0.0.1:4001", "/dev/null", false},
                                           NamePair{"/dev/null", "/dev/../dev/null", true},
                                           NamePair{"/nonexistent/a", "/nonexistent/b", false}));

// A server whose accept queue is full: the kernel answers no further SYN, so a connection to it
// stays under way until it is given up.
class UnansweringServer {
 public:
  UnansweringServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return;
    }
    port_ = ntohs(local.sin_port);
    for (int i = 0; i < 2; ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&local), sizeof local);
      fillers_.push_back(filler);
    }
    usleep(100000);  // the first filler's handshake completes and fills the queue
  }
  ~UnansweringServer() {
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(TcpConnect, AnUnansweredConnectionIsUnderWayWithoutWaiting) {
  UnansweringServer server;
  ASSERT_NE(server.port(), 0);
  qvhost::Port port;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(port.Open("tcp:127.0.0.1:" + std::to_string(server.port()), qvhost::PortSettings{}, error)) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(port.Connecting());
  // Nothing is read or written while it is under way, and neither waits.
  uint8_t buffer[8] = {1, 2, 3};
  EXPECT_EQ(port.Write(buffer, 3), 0);
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(port.FinishConnect(error), 0);
  EXPECT_FALSE(port.Gone());
  // A tool with one line may wait for it, for the connect time-out at most.
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_FALSE(port.WaitConnected(error));
  EXPECT_GE(std::chrono::steady_clock::now() - waiting, std::chrono::milliseconds(1900));
  EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(server.port()) + ": no answer within 2 s");
  EXPECT_EQ(port.Fd(), -1);
}

TEST(HostConnect, AConnectionNotAnsweredIsGivenUpFromTheLoopWhichNeverWaits) {
  UnansweringServer server;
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
  EXPECT_FALSE(host.LineUp(channel));
  // Every pass of the loop returns within its own wait, while the connection is given up after
  // kConnectTimeoutMs and tried again with the back-off.
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto start = std::chrono::steady_clock::now();
  while (events.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    const auto before = std::chrono::steady_clock::now();
    host.Loop().RunOnce(20);
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, qvhost::Host::LineState::Down);
  EXPECT_EQ(events[0].detail, "cannot connect to 127.0.0.1:" + std::to_string(server.port()) +
                                  ": no answer within 2 s; opening it again in 1 s");
  EXPECT_EQ(events[1].state, qvhost::Host::LineState::Down);
  EXPECT_NE(events[1].detail.find("no answer within 2 s; trying again in 2 s"), std::string::npos);
  EXPECT_LT(longest, std::chrono::milliseconds(200));
  EXPECT_FALSE(host.LineUp(channel));
}

}  // namespace
}  // namespace hostrt
