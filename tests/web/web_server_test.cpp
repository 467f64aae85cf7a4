// The HTTP server on a real event loop and real loopback sockets: its routes, the writes and their
// token, and hostile clients (huge heads and bodies, paths with "..", slow heads, thousands of
// connections, an event stream never read). While they run, a timer on the same loop keeps its pace:
// the server never makes the loop wait. Loopback only, bounded in connections, bytes and time.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api_json.h"
#include "history.h"
#include "packet_log.h"
#include "web_server.h"
#include "web_support.h"

using namespace qvweb;
using namespace webtest;

namespace {

// The fixture enables writes with this token. The table of write cases spells it out again, once
// without its last character, so both places must change together.
constexpr char kToken[] = "a-token-of-the-tests-0123456789";

// The server with a first snapshot published, on its own loop, and a 10 ms timer whose latest
// lateness tells whether anything held the loop.
class Served : public ::testing::Test {
 protected:
  // Runs with the default limits. A test that needs others stops the server and calls Start again.
  void SetUp() override { Start({}); }

  // History and snapshot come first, because the server is built on the history. Port 0 lets the
  // system choose a free port, which is known only after the server's own Start; the tests connect
  // to port_.
  void Start(ServerLimits limits, bool writes = true) {
    snapshot_ = std::make_shared<Snapshot>(MakeSnapshot(1));
    history_ = std::make_unique<History>(*snapshot_);
    history_->Add(*snapshot_);
    server_ = std::make_unique<WebServer>(loop_, *history_, packets_, MetricsOptions{true, "banner", "Debug"}, limits);
    if (writes) {
      server_->EnableWrites(
          kToken, [this](const std::string& tag, const std::string& value, std::function<void(WriteResult)> done) {
            // Noted on the loop's thread before any answer is given, so writes_ tells which
            // requests got past the server's own checks.
            writes_.push_back(tag + "=" + value);
            // The answer comes later, as the driver's does.
            pendingDone_.push_back(std::move(done));
            loop_.StartTimer(answerTimer_, 20);
          });
    }
    // Answers whatever has gathered by the time the timer fires and then clears the list, so that
    // no callback is called twice.
    answerTimer_ = loop_.CreateTimer([this] {
      for (auto& done : pendingDone_) done({200, "{\"result\":\"done\"}"});
      pendingDone_.clear();
    });
    std::string error;
    ASSERT_TRUE(server_->Start("127.0.0.1", 0, error)) << error;
    server_->Publish(snapshot_);
    port_ = server_->Port();
    pace_ = loop_.CreateTimer([this] { Tick(); });
    // Lateness is counted from here, so the time spent setting up does not pass for a stall.
    lastTick_ = loop_.NowMs();
    loop_.StartTimer(pace_, kPaceMs);
  }

  void TearDown() override {
    // A test may have stopped the server already, so Stop must bear being called a second time.
    if (server_) server_->Stop();
  }

  void Tick() {
    const uint64_t now = loop_.NowMs();
    // Keeps the worst delay beyond the 10 ms pace: 35 ms since the last tick counts as 25 late.
    // The comparison comes first because the values are unsigned, and a tick after 8 ms would
    // otherwise wrap round to a huge number.
    worstLateMs_ = std::max<uint64_t>(worstLateMs_, now - lastTick_ > kPaceMs ? now - lastTick_ - kPaceMs : 0);
    lastTick_ = now;
    ++ticks_;
    // Each tick arms the next one, so the pace goes on for as long as the loop is run.
    loop_.StartTimer(pace_, kPaceMs);
  }

  // Turns the loop on the test's own thread, for tests whose sockets do not block. A client that
  // blocks goes through WhileServing instead, since the loop has to turn while it waits.
  void Serve(uint32_t ms) {
    const uint64_t until = loop_.NowMs() + ms;
    while (loop_.NowMs() < until) loop_.RunOnce(5);
  }

  static constexpr uint32_t kPaceMs = 10;
  // A pass of the loop that takes longer than this is a stall (real time, sanitizers included).
  static constexpr uint64_t kStallMs = 250;
  // The server is declared after the loop, the history and the packet log that it is given, so it
  // is destroyed before them.
  qvhost::EventLoop loop_;
  std::shared_ptr<Snapshot> snapshot_;
  std::unique_ptr<History> history_;
  PacketLog packets_;
  std::unique_ptr<WebServer> server_;
  int port_ = 0;
  int pace_ = -1, answerTimer_ = -1;
  // Lateness is a running maximum over the whole test, so one check at the end covers everything
  // before it.
  uint64_t lastTick_ = 0, worstLateMs_ = 0, ticks_ = 0;
  std::vector<std::string> writes_;
  // Completion callbacks of the writes that have no answer yet. Stopping answerTimer_ leaves them
  // here uncalled, which is how a driver that never answers is played.
  std::vector<std::function<void(WriteResult)>> pendingDone_;
};

// Goes through the routes with their status, content type and a piece of the body. Paths with
// "..", plain or percent-encoded, get the same 404 as an unknown page, even when the last part
// names a route that exists.
TEST_F(Served, ServesThePageTheJsonAndTheMetrics) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* holds;
  } cases[] = {
      {"/", 200, "text/html", "<title>quorvane run</title>"},
      {"/api/tags", 200, "application/json", "\"name\":\"u1.word3\""},
      {"/api/units", 200, "application/json", "\"state\":\"off line\""},
      {"/api/channels", 200, "application/json", "\"name\":\"north\""},
      {"/api/state", 200, "application/json", "\"sequence\":1"},
      {"/metrics", 200, "text/plain; version=0.0.4", "quorvane_channel_exchanges_total{channel=\"north\"} 301"},
      {"/api/trend?tag=u1.word3", 200, "application/json", "\"points\":[[1798900000900,1001]]"},
      {"/api/trend?tag=nothing", 404, "application/json", "no such tag"},
      {"/api/history?channel=north", 200, "application/json", "\"exchanges_per_second\":[["},
      {"/nothing", 404, "application/json", "no such page"},
      {"/../../etc/passwd", 404, "application/json", "no such page"},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "application/json", "no such page"},
      {"/api/../metrics", 404, "application/json", "no such page"},
  };
  for (const Case& c : cases) {
    const std::string answer = WhileServing(loop_, [&] { return Get(port_, c.path); });
    EXPECT_EQ(StatusOf(answer), c.status) << c.path << "\n" << answer.substr(0, 300);
    EXPECT_NE(answer.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path;
    EXPECT_NE(answer.find(c.holds), std::string::npos) << c.path << "\n" << BodyOf(answer).substr(0, 300);
    // Text typical of a passwd file must appear in no answer, whatever its status.
    EXPECT_EQ(answer.find("root:"), std::string::npos) << c.path;
  }
  // A known path with a method it does not take is 405, unlike the 404 of an unknown path.
  const std::string deleted = WhileServing(
      loop_, [&] { return Exchange(port_, "DELETE /api/tags HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
  EXPECT_EQ(StatusOf(deleted), 405);
}

// Sequence 7 makes the value 1007. The tags' JSON carries it as a string, while the trend gives
// plain numbers.
TEST_F(Served, TheNextSnapshotIsServedOnceItIsPublished) {
  server_->Publish(std::make_shared<Snapshot>(MakeSnapshot(7)));
  const std::string answer = WhileServing(loop_, [&] { return Get(port_, "/api/tags"); });
  EXPECT_NE(answer.find("\"value\":\"1007\""), std::string::npos) << answer;
}

// The token counts only as the whole value of its own header: missing, wrong, one character short
// or sent in a cookie, it is 403. The form is judged after that, so a request without a tag gets
// its 400 only with the right token.
TEST_F(Served, AWriteNeedsTheTokenInItsHeaderAndIsHandedToTheLoop) {
  struct Case {
    const char* header;
    const char* body;
    int status;
    const char* holds;
  } cases[] = {
      {"", "tag=u1.word3&value=5", 403, "no valid token"},
      {"X-Quorvane-Token: wrong\r\n", "tag=u1.word3&value=5", 403, "no valid token"},
      {"X-Quorvane-Token: a-token-of-the-tests-012345678\r\n", "tag=u1.word3&value=5", 403, "no valid token"},
      {"Cookie: X-Quorvane-Token=a-token-of-the-tests-0123456789\r\n", "tag=u1.word3&value=5", 403, "token"},
      {"X-Quorvane-Token: a-token-of-the-tests-0123456789\r\n", "value=5", 400, "names no tag"},
      {"X-Quorvane-Token: a-token-of-the-tests-0123456789\r\n", "tag=u1.word3&value=42", 200, "\"done\""},
  };
  for (const Case& c : cases) {
    const std::string answer = WhileServing(loop_, [&] { return Post(port_, "/api/write", c.body, c.header); });
    EXPECT_EQ(StatusOf(answer), c.status) << c.header << c.body << "\n" << answer;
    EXPECT_NE(BodyOf(answer).find(c.holds), std::string::npos) << answer;
  }
  // Of the six requests only the last reached the handler; the refused ones left no trace there.
  EXPECT_EQ(writes_, (std::vector<std::string>{"u1.word3=42"}));
  const std::string got = WhileServing(loop_, [&] { return Get(port_, "/api/write"); });
  EXPECT_EQ(StatusOf(got), 405);
}

TEST_F(Served, WritesAreRefusedWhenTheyAreOff) {
  // The old server has to be gone before Start runs, because Start replaces the history that
  // server was built on before it makes the new one.
  server_->Stop();
  server_.reset();
  Start({}, false);
  // The token is the right one, so the refusal comes from writes never having been enabled.
  const std::string answer = WhileServing(loop_, [&] {
    return Post(port_, "/api/write", "tag=u1.word3&value=1", std::string("X-Quorvane-Token: ") + kToken + "\r\n");
  });
  EXPECT_EQ(StatusOf(answer), 403);
  EXPECT_NE(answer.find("writes from the page are off"), std::string::npos) << answer;
}

// A reload changes what the running server takes: writes off, a new token, the metrics' options.
TEST_F(Served, WritesAndMetricsFollowWhatTheServerIsToldNext) {
  const auto post = [&](const std::string& token) {
    return WhileServing(loop_, [&] {
      return Post(port_, "/api/write", "tag=u1.word3&value=7", "X-Quorvane-Token: " + token + "\r\n");
    });
  };
  // Takes effect on the running server, with no restart and no new snapshot.
  server_->DisableWrites();
  std::string answer = post(kToken);
  EXPECT_EQ(StatusOf(answer), 403);
  EXPECT_NE(answer.find("writes from the page are off"), std::string::npos) << answer;

  const std::string fresh = "another-token-of-the-tests-98765";
  server_->EnableWrites(
      fresh, [this](const std::string& tag, const std::string& value, std::function<void(WriteResult)> done) {
        writes_.push_back(tag + "=" + value);
        // Here the answer is given inside the handler's own call, not later from a timer as in the
        // fixture. The server has to take both.
        done({200, "{\"result\":\"done\"}"});
      });
  // Enabling again replaces the token, it does not add one: the first token is refused from now
  // on.
  answer = post(kToken);
  EXPECT_EQ(StatusOf(answer), 403) << answer;
  EXPECT_NE(answer.find("no valid token"), std::string::npos) << answer;
  EXPECT_EQ(StatusOf(post(fresh)), 200);
  EXPECT_EQ(writes_, (std::vector<std::string>{"u1.word3=7"}));

  // The metrics of the same snapshot, rendered again with the new options.
  const auto metrics = [&] { return BodyOf(WhileServing(loop_, [&] { return Get(port_, "/metrics"); })); };
  // The newline before the name makes this match a sample only, since in the HELP and TYPE lines a
  // space comes before it.
  EXPECT_NE(metrics().find("\nquorvane_tag_value{"), std::string::npos);
  // No snapshot is published in between, so metrics text kept from the request before would still
  // show the tag values.
  server_->SetMetricsOptions({false, "banner", "Debug"});
  const std::string without = metrics();
  EXPECT_EQ(without.find("\nquorvane_tag_value{"), std::string::npos) << without;
  EXPECT_NE(without.find("\nquorvane_tag_quality{"), std::string::npos) << without;
}

TEST_F(Served, HugeHeadsAndBodiesAreRefusedAndTheServerGoesOn) {
  const std::string token = std::string("X-Quorvane-Token: ") + kToken + "\r\n";
  // One header of 200 KiB, while the next request sends 5000 short ones: a head can be too large
  // in a single line or in the number of its lines.
  const std::string hugeHeader = "X-Filler: " + std::string(200 * 1024, 'a') + "\r\n";
  const std::string head = WhileServing(loop_, [&] { return Get(port_, "/api/tags", hugeHeader); });
  // Refused or cut, never served.
  EXPECT_TRUE(head.empty() || StatusOf(head) == 431 || StatusOf(head) == 413) << head.substr(0, 200);
  const std::string manyHeaders = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "X-H" + std::to_string(i) + ": v\r\n";
    return text;
  }();
  const std::string many = WhileServing(loop_, [&] { return Get(port_, "/api/tags", manyHeaders); });
  // An empty answer passes too: what matters is that the request is not served.
  EXPECT_NE(StatusOf(many), 200);
  // A body over the limit, announced and sent, and one sent chunked without a length.
  const std::string big = WhileServing(
      loop_, [&] { return Post(port_, "/api/write", "tag=u1.word3&value=" + std::string(1 << 20, '1'), token); });
  // Answered 413 at its head; a client still sending when the server closes may see only the close.
  EXPECT_TRUE(big.empty() || StatusOf(big) == 413) << big.substr(0, 200);
  const std::string chunked = WhileServing(loop_, [&] {
    // No length is announced, so the limit can only be found while the chunks arrive. "400" is
    // hexadecimal for 1024 bytes, and 64 such chunks make 64 KiB.
    std::string request =
        "POST /api/write HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 64; ++i) request += "400\r\n" + std::string(0x400, 'v') + "\r\n";
    request += "0\r\n\r\n";
    return Exchange(port_, request);
  });
  EXPECT_EQ(StatusOf(chunked), 413) << chunked.substr(0, 200);
  // The requests carried a valid token, so only the size limit kept them from the handler.
  EXPECT_TRUE(writes_.empty());
  const std::string after = WhileServing(loop_, [&] { return Get(port_, "/api/tags"); });
  EXPECT_EQ(StatusOf(after), 200);
  EXPECT_LT(worstLateMs_, kStallMs);
}

TEST_F(Served, ASlowHeadOrBodyIsCutAtItsDeadlineHoweverOftenItSendsAByte) {
  server_->Stop();
  server_.reset();
  ServerLimits limits;
  // The deadline covers the request as a whole. With a byte every 50 ms, a limit on the silence
  // between bytes would never be reached.
  limits.requestDeadlineMs = 600;
  Start(limits);
  // Half of them trickle their head; the others send a whole head at once, then trickle the body.
  constexpr int kSlow = 20;
  // Ends inside a header. Once this text is used up its last character, a space, is sent over and
  // over, so the head never comes to an end.
  const std::string slowHead = "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // Promises 4000 bytes of body. At one byte every 50 ms some 60 arrive in the 3 seconds, so the
  // body cannot complete before the deadline.
  const std::string wholeHead = std::string("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvane-Token: ") +
                                kToken + "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                                "Content-Length: 4000\r\n\r\ntag=u1.word3&value=";
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(Connect(port_));
    ASSERT_GE(slow.back(), 0);
    // Sending and receiving must not block: this thread also runs the loop, and a wait here would
    // stop the server being tested.
    fcntl(slow.back(), F_SETFL, O_NONBLOCK);
    if (i % 2 == 1) {
      ASSERT_EQ(send(slow.back(), wholeHead.data(), wholeHead.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(wholeHead.size()));
    }
  }
  size_t cut = 0;
  const auto start = std::chrono::steady_clock::now();
  // A byte every 50 ms from every connection, for up to 3 s.
  for (size_t byte = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(3); ++byte) {
    // Counted afresh on each round, so the loop ends early only when every connection is found
    // closed in the same round.
    cut = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
      const char c = i % 2 == 1 ? '1' : slowHead[std::min(byte, slowHead.size() - 1)];
      char sink[256];
      // A failed send or a recv of 0 means that the server has closed. A recv of -1 only says that
      // nothing has come yet, and the connection counts as open.
      if (send(slow[i], &c, 1, MSG_NOSIGNAL) != 1 || recv(slow[i], sink, sizeof sink, 0) == 0) ++cut;
    }
    if (cut == slow.size()) break;
    Serve(50);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(cut, slow.size());
  // Well above the 600 ms deadline to allow for slow machines, yet below the 3 seconds after which
  // the loop gives up by itself.
  EXPECT_LT(seconds, 2.5);
  for (int fd : slow) close(fd);
  Serve(100);
  EXPECT_EQ(server_->Connections(), 0u);
  // The heads sent whole had a valid token, but a write is handed on only with its complete body.
  EXPECT_TRUE(writes_.empty());
  const std::string honest = WhileServing(loop_, [&] { return Get(port_, "/api/tags"); });
  EXPECT_EQ(StatusOf(honest), 200);
  EXPECT_LT(worstLateMs_, kStallMs);
}

TEST_F(Served, ThousandsOfConnectionsHoldNoMoreThanTheLimit) {
  constexpr int kAttackers = 2000;
  std::vector<int> sockets;
  for (int i = 0; i < kAttackers; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << "descriptors: raise the limit for this test";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is not looked at: a non-blocking connect normally returns before the connection
    // is made, and some may never be accepted.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockets.push_back(fd);
    // Lets the server accept as the connections come in, not 2000 of them in one go at the end.
    if (i % 100 == 0) Serve(5);
  }
  size_t most = 0;
  // Samples the count for about a second, as a single look could miss the peak.
  for (int i = 0; i < 40; ++i) {
    Serve(25);
    most = std::max(most, server_->Connections());
  }
  EXPECT_LE(most, ServerLimits{}.connections);
  // Without this the upper bound would also hold for a server that had accepted nobody.
  EXPECT_GT(most, 0u);
  EXPECT_LT(worstLateMs_, kStallMs);
  for (int fd : sockets) close(fd);
  Serve(200);
  // Once the crowd has closed, its places must be free again for an ordinary client.
  const std::string honest = WhileServing(loop_, [&] { return Get(port_, "/api/tags"); });
  EXPECT_EQ(StatusOf(honest), 200);
}

TEST_F(Served, ABigSiteIsRenderedOnceASnapshotWhateverTheClientsThatAskForIt) {
  // Some 20,000 tags: 5 MB of JSON and 10 MB of metrics a render, asked for by 48 clients at once.
  // Rendered a request, that held the loop of a debug build for over 500 ms; once, under 50.
  server_->Publish(std::make_shared<Snapshot>(MakeSnapshot(2, 20000)));
  // The count starts here, so renders made earlier do not matter. Three paths asked for by 16
  // clients each must add 3, not 48.
  const uint64_t rendersBefore = server_->Renders();
  const char* const paths[] = {"/api/tags", "/api/state", "/metrics"};
  constexpr int kClientsAPath = 16;
  const std::vector<std::string> answers = WhileServing(
      loop_,
      [&] {
        std::vector<std::future<std::string>> clients;
        for (const char* path : paths) {
          for (int i = 0; i < kClientsAPath; ++i) {
            // 48 clients of megabytes each, on a small machine under a sanitizer: they may wait long.
            clients.push_back(std::async(std::launch::async, [this, path] { return Get(port_, path, "", 60); }));
          }
        }
        std::vector<std::string> bodies;
        // Collected in the order they were started, so the answers lie path by path: index i
        // belongs to paths[i / 16].
        for (auto& client : clients) bodies.push_back(client.get());
        return bodies;
      },
      120);
  ASSERT_EQ(answers.size(), std::size(paths) * kClientsAPath);
  // Each body is compared with that of the first client of its path: for i = 20 that is 20 / 16 *
  // 16 = 16. The bodies are compared inside EXPECT_TRUE, so a failure does not print megabytes.
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(StatusOf(answers[i]), 200) << paths[i / kClientsAPath];
    // Whole, and the same for every client of a path.
    EXPECT_TRUE(BodyOf(answers[i]) == BodyOf(answers[i / kClientsAPath * kClientsAPath]))
        << paths[i / kClientsAPath] << ": client " << i % kClientsAPath << " got " << answers[i].size() << " bytes";
  }
  // The last bulk tag stands near the end of the body, which shows that the text was not cut
  // short. Index 2 * kClientsAPath is the first client of /metrics.
  EXPECT_NE(BodyOf(answers[0]).find("\"name\":\"bulk.tag19999\""), std::string::npos);
  EXPECT_NE(BodyOf(answers[2 * kClientsAPath]).find("tag=\"bulk.tag19999\",quality=\"good\"} 1\n"), std::string::npos);
  EXPECT_EQ(server_->Renders() - rendersBefore, std::size(paths));
  // The next snapshot is rendered again, once.
  server_->Publish(std::make_shared<Snapshot>(MakeSnapshot(3, 20000)));
  const std::string next = WhileServing(loop_, [&] { return Get(port_, "/api/tags"); });
  EXPECT_NE(next.find("\"value\":\"1003\""), std::string::npos);
  // One more render for the one path asked for: publishing does not render by itself, nor does it
  // render the paths nobody requested.
  EXPECT_EQ(server_->Renders() - rendersBefore, std::size(paths) + 1);
}

TEST_F(Served, AnEventStreamSendsTheStateAndThePacketsOfItsChannel) {
  const std::string text = "unit 1 > read word 3";
  // Logged before the client connects, so the stream must also send what the log already holds,
  // not just what comes later.
  packets_.Add(0, 1798900000000000, true, text.data(), text.size());
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /events?packets=north HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string seen;
  // Reads on until the wanted text has arrived and keeps everything in seen. Text that came with
  // an earlier read is found at once, so each call must look for something not sent before. False
  // means that the connection ended or a read failed.
  const auto readUntil = [&](const std::string& wanted) {
    return WhileServing(loop_, [&] {
      char buffer[4096];
      while (seen.find(wanted) == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
      }
      return true;
    });
  };
  EXPECT_TRUE(readUntil("\"sequence\":1,")) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_TRUE(readUntil("\"text\":\"unit 1 > read word 3\"")) << seen;
  server_->Publish(std::make_shared<Snapshot>(MakeSnapshot(2)));
  EXPECT_TRUE(readUntil("event: state\ndata: {\"sequence\":2,")) << seen;
  const std::string later = "unit 1 < read word 3 = 1003";
  packets_.Add(0, 1798900000100000, false, later.data(), later.size());
  // Adding to the log does not reach the server, which is told separately that there is something
  // new to send.
  server_->PacketsArrived();
  EXPECT_TRUE(readUntil("\"dir\":\"to master\",\"text\":\"unit 1 < read word 3 = 1003\"")) << seen;
  close(fd);
  // A channel that does not exist is refused with 404 instead of opening a stream that would stay
  // silent.
  const std::string unknown = WhileServing(loop_, [&] { return Get(port_, "/events?packets=south"); });
  EXPECT_EQ(StatusOf(unknown), 404);
}

TEST_F(Served, AnEventStreamNeverReadHoldsOneEventAndTheStreamsAreBounded) {
  // A state of some 2,000 tags, about 600 kB an event: far more than the socket takes.
  const auto big = std::make_shared<Snapshot>(MakeSnapshot(2, 2000));
  server_->Publish(big);
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  Serve(200);
  // An assertion, because the byte counts below mean nothing unless the stream is open.
  ASSERT_EQ(server_->EventStreams(), 1u);
  std::string oneEvent;
  // Rendered with the function for the state's JSON, to have the size of one event to measure
  // against.
  AppendStateJson(oneEvent, *big);
  size_t mostHeld = 0;
  // 57 states go out while the client reads none. They differ only in their sequence, so each is
  // about as long as oneEvent; if they were queued, the held bytes would grow to many times that.
  for (uint64_t sequence = 3; sequence < 60; ++sequence) {
    auto next = std::make_shared<Snapshot>(*big);
    next->sequence = sequence;
    server_->Publish(next);
    Serve(20);
    mostHeld = std::max(mostHeld, server_->HeldStreamBytes());
  }
  // Never more than the one event in hand (its head and tail a few bytes), whatever was published.
  EXPECT_GT(mostHeld, oneEvent.size() / 2);
  EXPECT_LE(mostHeld, oneEvent.size() + 256);
  EXPECT_LT(worstLateMs_, kStallMs);
  // Streams beyond the limit are refused; the others are served.
  std::vector<int> streams;
  // Starts at 1 because the stream that is never read already takes one place.
  for (unsigned i = 1; i < ServerLimits{}.eventStreams; ++i) {
    streams.push_back(Connect(port_));
    SendAll(streams.back(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  Serve(300);
  EXPECT_EQ(server_->EventStreams(), ServerLimits{}.eventStreams);
  const std::string refused = WhileServing(loop_, [&] { return Get(port_, "/events"); });
  EXPECT_EQ(StatusOf(refused), 503);
  // The limit on streams is its own: an ordinary request is still answered when no further stream
  // is let in.
  const std::string honest = WhileServing(loop_, [&] { return Get(port_, "/api/units"); });
  EXPECT_EQ(StatusOf(honest), 200);
  // Gone readers are let go at the next publish.
  close(fd);
  for (int stream : streams) close(stream);
  server_->Publish(std::make_shared<Snapshot>(MakeSnapshot(100)));
  Serve(300);
  // A second publish, because the first write to a connection whose reader has gone can still
  // succeed; the error may show only on the next one.
  server_->Publish(std::make_shared<Snapshot>(MakeSnapshot(101)));
  Serve(300);
  EXPECT_EQ(server_->EventStreams(), 0u);
}

TEST_F(Served, StoppingAnswersAWriteStillWaiting) {
  const std::string token = std::string("X-Quorvane-Token: ") + kToken + "\r\n";
  // The client blocks on a thread of its own while this one turns the loop. The handler runs on
  // the loop, so writes_ is touched by this thread alone and needs no lock.
  auto answer =
      std::async(std::launch::async, [&] { return Post(port_, "/api/write", "tag=u1.word3&value=9", token); });
  while (writes_.empty()) loop_.RunOnce(5);
  loop_.StopTimer(answerTimer_);  // the driver never answers
  // The loop is not run again in this test, so Stop itself has to get the 503 out; a write left
  // without an answer would keep the client waiting below.
  server_->Stop();
  EXPECT_EQ(StatusOf(answer.get()), 503);
}

}  // namespace
