// The HTTP server of `run`, on libmicrohttpd in its external mode: the library's sockets sit behind
// one epoll descriptor that the host's event loop watches, so every request is served on the loop's
// own thread, a step at a time, and no socket ever blocks it. Handlers read only the snapshot the
// loop last published (and the history and packets kept beside it); a write is handed to the loop
// on a timer of its own and its connection waits, suspended, for the result.
//
// What a client can hold is bounded: connections (and event streams among them), the memory of
// each connection (which bounds a request's headers), a request's body, the time a request (head
// and body) may take to arrive, and the idle time of a connection. An event stream keeps at most one event in
// hand: a client that does not read skips to the newest state when it reads again. What is sent is
// rendered once a snapshot and shared, never copied a client.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "event_loop.h"
#include "history.h"
#include "metrics.h"
#include "packet_log.h"
#include "snapshot.h"

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace qvweb {

struct WriteResult {
  int status = 200;  // the HTTP status the page gets
  std::string json;  // {"result":"done"|"error"|"refused",…}
};

struct ServerLimits {
  unsigned connections = 64;
  unsigned eventStreams = 16;
  size_t connectionMemory = 32 * 1024;  // headers beyond this are refused (431 / closed)
  size_t bodyBytes = 4096;
  unsigned idleSeconds = 30;
  uint32_t requestDeadlineMs = 10000;  // from accept, or the end of the last request, to a whole request
  size_t writesQueued = 32;
};

class WebServer {
 public:
  using WriteHandler =
      std::function<void(const std::string& tag, const std::string& value, std::function<void(WriteResult)> done)>;

  WebServer(qvhost::EventLoop& loop, const History& history, const PacketLog& packets, MetricsOptions metrics,
            ServerLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Writes are taken only with a token (from the X-Quorvane-Token header) equal to this one.
  void EnableWrites(std::string token, WriteHandler handler);
  // Writes are refused from now on, those waiting for the loop among them.
  void DisableWrites();
  // The metrics are rendered with these from the next request on.
  void SetMetricsOptions(MetricsOptions metrics);
  // Listens on address:port (port 0: any free one). False with a message when it cannot.
  bool Start(const std::string& address, int port, std::string& error);
  int Port() const { return port_; }
  // The state every request is served from from now on; waiting event streams wake up.
  void Publish(std::shared_ptr<const Snapshot> snapshot);
  // Event streams that wait for packets of a channel wake up.
  void PacketsArrived();
  // Whether an event stream shows the packets of the channel.
  bool ShowsPackets(int channel) const;
  // Ends every connection; nothing more is served.
  void Stop();

  // For tests and the benchmark: what is held now.
  size_t Connections() const { return connections_.size(); }
  size_t EventStreams() const { return streams_.size(); }
  // Bytes the event streams hold in hand, all together.
  size_t HeldStreamBytes() const;
  // Renders made of the snapshots (their JSON, metrics, state) since the start.
  uint64_t Renders() const { return rendersMade_; }

  struct Connection;
  struct Request;
  struct Stream;

 private:
  friend struct Callbacks;
  void RunDaemon();
  void ArmTimeout();
  void Sweep();
  void TakeWrites();
  int Answer(MHD_Connection* connection, const std::shared_ptr<Request>& request, const std::string& url,
             const std::string& method);
  // Every render of a snapshot is made once, at the first request that needs it, and shared by the
  // answers and event streams that send it (each holds it until its last byte is sent).
  enum class View { Channels, Units, Tags, State, Metrics, Count };
  using Shared = std::shared_ptr<const std::string>;
  const Shared& Rendered(View view);
  int Respond(MHD_Connection* connection, int status, const std::string& type, const std::string& body);
  int RespondShared(MHD_Connection* connection, int status, const std::string& type, Shared body);
  int Queue(MHD_Connection* connection, int status, const std::string& type, MHD_Response* response);
  int StartStream(MHD_Connection* connection, const std::string& query);
  int HandleWrite(MHD_Connection* connection, const std::shared_ptr<Request>& request);
  bool FillStream(Stream& stream);
  void ResumeStreams();

  qvhost::EventLoop& loop_;
  const History& history_;
  const PacketLog& packets_;
  MetricsOptions metrics_;
  ServerLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  int epollFd_ = -1;
  int timeoutTimer_ = -1;
  int sweepTimer_ = -1;
  int writeTimer_ = -1;
  std::shared_ptr<const Snapshot> snapshot_;
  Shared renders_[static_cast<int>(View::Count)];  // of the current snapshot
  uint64_t rendersMade_ = 0;
  bool writes_ = false;
  std::string token_;
  WriteHandler writeHandler_;
  struct QueuedWrite {
    std::string tag, value;
    std::weak_ptr<Request> request;  // gone when its connection went
  };
  std::deque<QueuedWrite> writeQueue_;
  std::unordered_set<Connection*> connections_;
  std::unordered_set<Stream*> streams_;
  std::vector<std::shared_ptr<Request>> suspendedWrites_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // write completions check it
};

// A query parameter ("tag" of "tag=u1.word3&x=1"), percent-decoded; empty when absent.
std::string QueryValue(const std::string& query, const std::string& name);

}  // namespace qvweb
