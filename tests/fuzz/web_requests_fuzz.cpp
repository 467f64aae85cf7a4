// The web view's handling of what a client sends: the bytes of an input go, as they are, to the real
// server (libmicrohttpd in its external mode on the host's event loop) over a loopback connection,
// and through it to the routes, the queries, the event streams and the writes. What must hold: the
// server answers with an HTTP status line or closes; a write reaches the loop only from a request
// that carries the token; an internal error (500) is never the answer; once the client is gone the
// server holds no connection and no event stream of it (a stream by the next state published).
//
// Input: a flags byte (bit 0 the write's answer comes on a later pass of the loop; bit 1 the bytes go
// in two pieces with a pass of the loop between them, cut after as many bytes as the value of the
// first of them), then the bytes the client sends.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "event_loop.h"
#include "fuzz_support.h"
#include "history.h"
#include "packet_log.h"
#include "web/web_support.h"
#include "web_server.h"

using namespace qvweb;

namespace {

constexpr char kToken[] = "fuzz-token-0123456789abcdef";

// One server for the whole run, as `run` has one for its whole life.
struct Rig {
  qvhost::EventLoop loop;
  std::shared_ptr<Snapshot> snapshot = std::make_shared<Snapshot>(webtest::MakeSnapshot(1, 3));
  History history{*snapshot};
  PacketLog packets;
  ServerLimits limits;
  std::unique_ptr<WebServer> server;
  int answerTimer = -1;
  bool answerLater = false;
  size_t writes = 0;
  uint64_t sequence = 1;
  std::vector<std::function<void(WriteResult)>> pending;

  Rig() {
    limits.requestDeadlineMs = 2000;
    history.Add(*snapshot);
    server = std::make_unique<WebServer>(loop, history, packets, MetricsOptions{true, "banner", "Debug"}, limits);
    answerTimer = loop.CreateTimer([this] { AnswerWrites(); });
    server->EnableWrites(
        kToken, [this](const std::string& tag, const std::string& value, std::function<void(WriteResult)> done) {
          ++writes;
          QV_FUZZ_CHECK(!tag.empty());
          (void)value;
          pending.push_back(std::move(done));
          if (answerLater) {
            loop.StartTimer(answerTimer, 0);
          } else {
            AnswerWrites();
          }
        });
    std::string error;
    QV_FUZZ_CHECK(server->Start("127.0.0.1", 0, error));
    server->Publish(snapshot);
  }
  void AnswerWrites() {
    std::vector<std::function<void(WriteResult)>> now;
    now.swap(pending);
    for (auto& done : now) done({200, "{\"result\":\"done\"}"});
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;  // lives as long as the process, as the server does in `run`
  return *rig;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  QV_FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  QV_FUZZ_CHECK(rc == 0 || errno == EINPROGRESS);
  return fd;
}

// Sends what the socket takes now; the rest stays in `left`.
void SendSome(int fd, std::string& left) {
  while (!left.empty()) {
    const ssize_t sent = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    left.erase(0, static_cast<size_t>(sent));
  }
}

// Reads what has come; false once the server closed (or reset) the connection.
bool ReadSome(int fd, std::string& answer) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      if (answer.size() < (1u << 20)) answer.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Every answer on the connection begins with a status line; none is an internal error.
void CheckAnswers(const std::string& answer) {
  size_t at = 0;
  while ((at = answer.find("HTTP/1.", at)) != std::string::npos) {
    if (at + 12 > answer.size()) break;
    // Only where an answer starts: at the beginning or after the end of a head.
    if (at != 0 && answer.compare(at - 2, 2, "\r\n") != 0) {
      at += 7;
      continue;
    }
    const std::string status = answer.substr(at + 9, 3);
    QV_FUZZ_CHECK(status.find_first_not_of("0123456789") == std::string::npos);
    QV_FUZZ_CHECK(status != "500");
    at += 12;
  }
  if (!answer.empty()) QV_FUZZ_CHECK(answer.compare(0, 7, "HTTP/1.") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Rig& rig = TheRig();
  const uint8_t flags = data[0];
  rig.answerLater = flags & 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = (flags & 2) ? std::min<size_t>(data[1], bytes.size()) : bytes.size();
  std::string first = bytes.substr(0, cut), second = bytes.substr(cut);
  const size_t writesBefore = rig.writes;

  const int fd = Connect(rig.server->Port());
  std::string answer;
  // The client sends, then reads until the answers stop coming (a few quiet passes after the last
  // bytes) or the server closes; a request that never ends, or an event stream, is left after a
  // bounded number of passes. Then it closes, as a browser does.
  // Loopback hands bytes over at once, so passes that do not wait see everything that is coming.
  int quiet = 0;
  for (int pass = 0; pass < 200; ++pass) {
    SendSome(fd, first);
    if (first.empty() && pass > 0) SendSome(fd, second);
    rig.loop.RunOnce(0);
    const size_t had = answer.size();
    if (!ReadSome(fd, answer)) break;
    quiet = answer.size() == had ? quiet + 1 : 0;
    if (first.empty() && second.empty() && quiet >= 6) break;
  }
  close(fd);
  // The server lets go of a client that went away; an event stream, which waits for the next state,
  // at the next scan's state (as `run` publishes one every scan).
  for (int pass = 0; pass < 400 && (rig.server->Connections() > 0 || !rig.pending.empty()); ++pass) {
    if (rig.server->EventStreams() > 0 && pass % 20 == 0) {
      rig.snapshot = std::make_shared<Snapshot>(webtest::MakeSnapshot(++rig.sequence, 3));
      rig.server->Publish(rig.snapshot);
    }
    rig.loop.RunOnce(pass < 50 ? 0 : 1);
  }
  CheckAnswers(answer);
  QV_FUZZ_CHECK(rig.server->Connections() == 0);
  QV_FUZZ_CHECK(rig.server->EventStreams() == 0);
  if (rig.writes != writesBefore) QV_FUZZ_CHECK(bytes.find(kToken) != std::string::npos);
  return 0;
}
