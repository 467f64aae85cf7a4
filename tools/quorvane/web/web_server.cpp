/*
 * Serves the run's web page, JSON views, metrics, event streams and tag writes over HTTP with
 * libmicrohttpd, driven by the event loop instead of a thread of its own. The library works only
 * inside MHD_run and MHD_stop_daemon, so its callbacks share the server's state without locks. A
 * request collects its body in Access, then goes through Answer, which replies from the latest
 * published snapshot or from a render made once per publish. Event streams and writes suspend
 * their connection, and a publish, a packet or a write's result resumes it. Each resume must be
 * followed by another run of the library, which the zero-length timers bring about. Stop must wake
 * what is suspended before the daemon is stopped.
 */
#include "web_server.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "api_json.h"
#include "page_assets.h"

namespace qvweb {

// What the server keeps of a connection: when it began to wait for a request head.
struct WebServer::Connection {
  int fd = -1;
  uint64_t waitingSinceMs = 0;
  // True from the moment the whole request is in until Completed. Sweep passes over such a
  // connection, so a long event stream or a waiting write is not cut by the request deadline.
  bool inRequest = false;
  // Set once Sweep has shut the socket down, so that later sweeps leave it alone until the library
  // closes it.
  bool cut = false;
};

// One request, from its first call to its end; a write lives on, shared with its queue entry, until
// its answer is in.
struct WebServer::Request {
  // Needed to resume the connection from outside a library callback, when the write's result
  // arrives.
  MHD_Connection* connection = nullptr;
  std::string body;
  // The rest of an oversized body is still taken and dropped; the refusal goes out once the upload
  // has ended.
  bool bodyTooLarge = false;
  // Guards against queueing the same write twice, as the library calls Access again for a resumed
  // request.
  bool writeQueued = false;
  bool answered = false;  // the write's result is in
  WriteResult result;
};

// An event stream: the sequence of the last state sent, the packets' cursor and the one event in hand.
struct WebServer::Stream {
  WebServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  uint64_t sentSequence = 0;
  // -1 means the stream carries state only. The number is looked up once, when the stream starts.
  int packetChannel = -1;
  uint64_t packetCursor = 0;
  // The one event in hand: a head, the state's render (shared), a tail (with any packets).
  std::string head;
  // Holding a reference keeps this render alive while a slow client reads it, even after a publish
  // has dropped it from the server's own slots.
  std::shared_ptr<const std::string> body;
  std::string tail;
  size_t offset = 0;  // into head, body and tail, one after the other
  size_t Size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  void Clear() {
    head.clear();
    body.reset();
    tail.clear();
    offset = 0;
  }
  // Copies up to max bytes from offset on; the count copied.
  size_t CopyOut(char* buffer, size_t max) {
    size_t copied = 0;
    size_t start = 0;
    // Offset runs over the three pieces as if they were one string, and start is where the current
    // piece begins. With a head of 19 bytes, a body of 5000, a tail of 2 and max 4096, the first
    // call copies 19 + 4077. The second skips the head, starts at 4077 in the body, and copies 923
    // + 2.
    const std::string* pieces[] = {&head, body.get(), &tail};
    for (const std::string* piece : pieces) {
      const size_t size = piece != nullptr ? piece->size() : 0;
      if (offset < start + size && copied < max) {
        const size_t from = offset - start;
        const size_t count = std::min(max - copied, size - from);
        std::memcpy(buffer + copied, piece->data() + from, count);
        copied += count;
        offset += count;
      }
      start += size;
    }
    return copied;
  }
  // Mirrors the library's own state: only a stream marked here may be resumed, and the mark is
  // cleared just before the resume.
  bool suspended = false;
  // Set by Stop: the next read ends the stream, dropping whatever is left of the event in hand.
  bool ending = false;
};

namespace {

// Bounds the size of one event. A longer backlog goes out in further events, as the cursor
// advances only past what was taken.
constexpr size_t kPacketsPerEvent = 200;
// Also the longest time between two runs of the library, see ArmTimeout.
constexpr uint32_t kSweepMs = 1000;
constexpr const char* kTokenHeader = "X-Quorvane-Token";

// Decodes form encoding: "a%2Bb+c" gives "a+b c". A percent sign without two hex digits after it
// is kept as it stands, so "50%" stays "50%".
std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Compares the whole of both, whatever matches first, so the time taken does not tell the token.
bool SameToken(const std::string& given, const std::string& token) {
  // A difference in length marks a mismatch at once, but the loop still runs over the whole token,
  // with zeros in place of the characters the given one lacks.
  unsigned char differs = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    differs |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  }
  // An empty token matches nothing, not even an empty header, so the cleared token left by
  // DisableWrites lets no write in.
  return differs == 0 && !token.empty();
}

constexpr const char* kWritesOff = "writes from the page are off ([http] writes = yes turns them on)";

// The body has the form {"result":"refused","message":"the write names no tag"}. The message is
// escaped, and the status travels with it so that a refusal passes through the same path as a
// handler's result.
WriteResult Refused(int status, const std::string& message) {
  std::string json = "{\"result\":\"refused\",\"message\":\"";
  qvcmd::AppendJsonEscaped(json, message);
  json += "\"}";
  return {status, json};
}

}  // namespace

// Finds the first pair with this name and returns its decoded value: "value" in
// "tag=Line%201&value=5" gives "5". A missing name and a name without a value both give an empty
// string, so callers cannot tell them apart.
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    // The pair is split before decoding, so an encoded & or = inside a value does not break it
    // apart. Without an equals sign, substr takes the whole pair as the name.
    if (FormDecode(pair.substr(0, equals)) == name) {
      return equals == std::string::npos ? "" : FormDecode(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return "";
}

// The library's callbacks, as C functions that find the server in their closure.
struct Callbacks {
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* /*version*/, const char* uploadData, size_t* uploadSize, void** context) {
    auto* server = static_cast<WebServer*>(cls);
    auto* holder = static_cast<std::shared_ptr<WebServer::Request>*>(*context);
    // The first call for a request comes with the head only. The holder made here is a shared
    // pointer on the heap, since the library's context slot can carry only a plain pointer;
    // Completed deletes it.
    if (holder == nullptr) {
      holder = new std::shared_ptr<WebServer::Request>(std::make_shared<WebServer::Request>());
      (*holder)->connection = connection;
      *context = holder;
      if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A declared length over the limit is refused before any of the body is read. A body sent
        // without a length gets past this and is held to the same limit as it arrives.
        if (length != nullptr && std::strtoull(length, nullptr, 10) > server->limits_.bodyBytes) {
          Answering(connection);
          return static_cast<MHD_Result>(
              server->Respond(connection, MHD_HTTP_CONTENT_TOO_LARGE, "application/json",
                              Refused(MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large").json));
        }
        return MHD_YES;  // the body comes in the next calls
      }
    }
    WebServer::Request& request = **holder;
    // Each piece of the body comes in a call of its own. Setting the size to 0 tells the library
    // that all of it was consumed, and a last call with size 0 then marks the end of the upload.
    if (*uploadSize != 0) {
      if (request.body.size() + *uploadSize > server->limits_.bodyBytes) {
        request.bodyTooLarge = true;
      } else {
        request.body.append(uploadData, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    // Also reached again when a suspended write is resumed; HandleWrite tells the two cases apart
    // by the request's flags.
    Answering(connection);
    return static_cast<MHD_Result>(server->Answer(connection, *holder, url, method));
  }

  // The whole request is in (head and body): from here on the connection is the server's to answer,
  // out of reach of the request deadline.
  static void Answering(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<WebServer::Connection*>(info->socket_context)->inRequest = true;
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* server = static_cast<WebServer*>(cls);
    // Drops only the library's share of the request. Deleting is harmless when the slot is null,
    // as when a connection ends before Access was called.
    delete static_cast<std::shared_ptr<WebServer::Request>*>(*context);
    *context = nullptr;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      auto* tracked = static_cast<WebServer::Connection*>(info->socket_context);
      // On a kept-alive connection the deadline starts afresh here, so one that stays idle after
      // an answer is cut like one that never sent a request.
      tracked->inRequest = false;
      tracked->waitingSinceMs = server->loop_.NowMs();
    }
  }

  static void Notify(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<WebServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Owned by the library's socket context and listed in connections_ for Sweep. Both are
      // undone in the closing branch below, which keeps the set free of dangling pointers.
      auto* tracked = new WebServer::Connection;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      tracked->fd = info != nullptr ? info->connect_fd : -1;
      tracked->waitingSinceMs = server->loop_.NowMs();
      server->connections_.insert(tracked);
      *socketContext = tracked;
    } else {
      auto* tracked = static_cast<WebServer::Connection*>(*socketContext);
      server->connections_.erase(tracked);
      delete tracked;
      *socketContext = nullptr;
    }
  }

  static ssize_t ReadStream(void* cls, uint64_t /*position*/, char* buffer, size_t max) {
    auto& stream = *static_cast<WebServer::Stream*>(cls);
    if (stream.ending) return MHD_CONTENT_READER_END_OF_STREAM;
    // A new event is made only when the one in hand has gone out entirely. A slow client therefore
    // skips the snapshots published meanwhile and next gets the latest, and no queue builds up for
    // it.
    if (stream.offset == stream.Size()) {
      stream.Clear();
      if (!stream.server->FillStream(stream)) {
        // Nothing new: the stream sleeps until the next publish.
        stream.suspended = true;
        // Returning 0 without suspending would have the library ask again and again. The mark set
        // above is what lets ResumeStreams wake this stream.
        MHD_suspend_connection(stream.connection);
        return 0;
      }
    }
    return static_cast<ssize_t>(stream.CopyOut(buffer, max));
  }

  // Called by the library when the response is freed, which is the end of the stream's life
  // whether the client left, the stream ended or queueing failed.
  static void FreeStream(void* cls) {
    auto* stream = static_cast<WebServer::Stream*>(cls);
    stream->server->streams_.erase(stream);
    delete stream;
  }
};

WebServer::WebServer(qvhost::EventLoop& loop, const History& history, const PacketLog& packets, MetricsOptions metrics,
                     ServerLimits limits)
    : loop_(loop), history_(history), packets_(packets), metrics_(std::move(metrics)), limits_(limits) {}

WebServer::~WebServer() { Stop(); }

// The handler gets the tag, the value and a callback for the result, which it may call at once or
// later.
void WebServer::EnableWrites(std::string token, WriteHandler handler) {
  writes_ = true;
  token_ = std::move(token);
  writeHandler_ = std::move(handler);
}

// Writes still in the queue are refused by TakeWrites. One already passed to the handler still
// gets the handler's result.
void WebServer::DisableWrites() {
  writes_ = false;
  token_.clear();
  writeHandler_ = nullptr;
}

void WebServer::SetMetricsOptions(MetricsOptions metrics) {
  metrics_ = std::move(metrics);
  // The metrics render depends on these options as well as on the snapshot, so it is made again at
  // the next request; the other views stay.
  renders_[static_cast<int>(View::Metrics)].reset();
}

// Takes a numeric address only, with no name lookup. On failure it returns false with the reason
// in error, before any timer or watch has been made.
bool WebServer::Start(const std::string& address, int port, std::string& error) {
  sockaddr_storage storage{};
  // No internal thread is asked for, so the library does its work only when RunDaemon calls it.
  // Suspending has to be allowed here for event streams and writes to wait.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    flags |= MHD_USE_IPv6;
  } else {
    error = "http: '" + address + "' is not an IPv4 or IPv6 address";
    return false;
  }
  daemon_ = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, &Callbacks::Access, this,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_CONNECTION_LIMIT,
                             limits_.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory,
                             MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleSeconds, MHD_OPTION_LISTEN_BACKLOG_SIZE,
                             limits_.connections, MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, this,
                             MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Notify, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "http: cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // Read back from the daemon, as port 0 makes the system choose a free one.
  port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  epollFd_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd;
  timeoutTimer_ = loop_.CreateTimer([this] { RunDaemon(); });
  sweepTimer_ = loop_.CreateTimer([this] { Sweep(); });
  writeTimer_ = loop_.CreateTimer([this] { TakeWrites(); });
  // The library's epoll descriptor turns readable when any of its sockets needs work, so one watch
  // covers the listener and the connections.
  loop_.WatchReadable(epollFd_, [this] { RunDaemon(); });
  loop_.StartTimer(sweepTimer_, kSweepMs);
  ArmTimeout();
  return true;
}

void WebServer::RunDaemon() {
  if (daemon_ == nullptr) return;
  MHD_run(daemon_);
  // A run can change the library's next deadline, so the timer is set again after each.
  ArmTimeout();
}

void WebServer::ArmTimeout() {
  MHD_UNSIGNED_LONG_LONG ms = 0;
  const bool has = MHD_get_timeout(daemon_, &ms) == MHD_YES;
  // The wait is capped at kSweepMs, and that is also used when the library names none: 5000 ms
  // becomes 1000, 40 stays 40. The cap also keeps the value within the timer's 32 bits.
  loop_.StartTimer(timeoutTimer_,
                   has ? static_cast<uint32_t>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, kSweepMs)) : kSweepMs);
}

// A connection that has not sent a whole request (its head and its body) in time is cut: a client
// that trickles its headers or its body holds a connection no longer than that, however often it
// sends a byte.
void WebServer::Sweep() {
  const uint64_t now = loop_.NowMs();
  for (Connection* connection : connections_) {
    if (connection->inRequest || connection->cut || connection->fd < 0) continue;
    // Checked once per sweep, so the cut can come up to about a second late: with a deadline of
    // 5000 ms, a connection goes at roughly 5000 to 6000.
    if (now - connection->waitingSinceMs >= limits_.requestDeadlineMs) {
      // The socket is shut down, not closed, because the descriptor belongs to the library. The
      // library then sees the end of the connection, closes it and calls Notify, which frees the
      // entry.
      shutdown(connection->fd, SHUT_RDWR);
      connection->cut = true;
    }
  }
  loop_.StartTimer(sweepTimer_, kSweepMs);
  // Lets the library notice the connections just cut without waiting for the next event.
  RunDaemon();
}

void WebServer::Publish(std::shared_ptr<const Snapshot> snapshot) {
  snapshot_ = std::move(snapshot);
  // Renders belong to one snapshot. Dropping them here only releases the server's references;
  // responses and streams still sending an old one hold their own.
  for (Shared& render : renders_) render.reset();
  ResumeStreams();
}

size_t WebServer::HeldStreamBytes() const {
  size_t held = 0;
  for (const Stream* stream : streams_) {
    // A render shared by several streams is counted once for each of them.
    held += stream->head.capacity() + stream->tail.capacity() + (stream->body ? stream->body->size() : 0);
  }
  return held;
}

bool WebServer::ShowsPackets(int channel) const {
  for (const Stream* stream : streams_) {
    if (stream->packetChannel == channel) return true;
  }
  return false;
}

void WebServer::PacketsArrived() {
  bool any = false;
  // Streams that are awake are left out: they look for new packets by themselves when their event
  // in hand is done.
  for (Stream* stream : streams_) any = any || (stream->suspended && stream->packetChannel >= 0);
  if (any) ResumeStreams();
}

// Wakes all sleeping streams, whatever they wait for; one with nothing new goes back to sleep in
// ReadStream.
void WebServer::ResumeStreams() {
  bool resumed = false;
  for (Stream* stream : streams_) {
    if (!stream->suspended) continue;
    stream->suspended = false;
    MHD_resume_connection(stream->connection);
    resumed = true;
  }
  // Resuming only marks the connections, and they move on in the next MHD_run. The timer brings
  // that run from the loop, outside the caller's own work.
  if (resumed && daemon_ != nullptr) loop_.StartTimer(timeoutTimer_, 0);
}

namespace {

void FreeShared(void* holder) { delete static_cast<std::shared_ptr<const std::string>*>(holder); }

}  // namespace

int WebServer::Respond(MHD_Connection* connection, int status, const std::string& type, const std::string& body) {
  // The library copies the body, since callers pass strings that are gone before the response is
  // sent.
  return Queue(connection, status, type,
               MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
}

int WebServer::RespondShared(MHD_Connection* connection, int status, const std::string& type, Shared body) {
  // The holder is a counted reference on the heap that keeps the text alive until the library
  // frees the response, so a render goes to many clients without a copy. If no response was made,
  // FreeShared will not run and the holder is deleted here.
  auto* holder = new Shared(std::move(body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      (*holder)->size(), const_cast<char*>((*holder)->data()), &FreeShared, holder);
  if (response == nullptr) delete holder;
  return Queue(connection, status, type, response);
}

// Takes over the response in every case. A null one gives MHD_NO, which makes the library close
// the connection.
int WebServer::Queue(MHD_Connection* connection, int status, const std::string& type, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
                          "frame-ancestors 'none'");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  // Gives up this reference only; a queued response lives until the library has sent it.
  MHD_destroy_response(response);
  return queued;
}

// Renders a view at most once per publish, on first demand. A snapshot must have been published.
// The reference is to the server's slot, which the next Publish empties, so callers copy the
// pointer if they keep it.
const WebServer::Shared& WebServer::Rendered(View view) {
  Shared& render = renders_[static_cast<int>(view)];
  if (render) return render;
  auto made = std::make_shared<std::string>();
  const Snapshot& snapshot = *snapshot_;
  switch (view) {
    case View::Channels:
      AppendChannelsJson(*made, snapshot);
      break;
    case View::Units:
      AppendUnitsJson(*made, snapshot);
      break;
    case View::Tags:
      AppendTagsJson(*made, snapshot);
      break;
    case View::State:
      AppendStateJson(*made, snapshot);
      break;
    case View::Metrics:
      AppendMetrics(*made, snapshot, metrics_);
      break;
    case View::Count:
      break;
  }
  render = std::move(made);
  ++rendersMade_;
  return render;
}

int WebServer::Answer(MHD_Connection* connection, const std::shared_ptr<Request>& request, const std::string& url,
                      const std::string& method) {
  const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
  // Handled before the checks for GET and for a snapshot, as a write is a POST and needs no
  // snapshot here.
  if (url == "/api/write") {
    if (method != MHD_HTTP_METHOD_POST) {
      return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "application/json",
                     Refused(MHD_HTTP_METHOD_NOT_ALLOWED, "a write is a POST").json);
    }
    return HandleWrite(connection, request);
  }
  if (!get) {
    return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "application/json", "{\"error\":\"method not allowed\"}");
  }
  // Everything below may rely on a snapshot: StartStream and Rendered use it without a check of
  // their own.
  if (snapshot_ == nullptr) {
    return Respond(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "application/json", "{\"error\":\"starting\"}");
  }
  if (url == "/" || url == "/index.html") {
    // The page is static data, so the library may point at it for as long as it likes.
    return Queue(connection, MHD_HTTP_OK, "text/html; charset=utf-8",
                 MHD_create_response_from_buffer(kPageHtmlSize, const_cast<char*>(kPageHtml), MHD_RESPMEM_PERSISTENT));
  }
  if (url == "/events") {
    const char* channel = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "packets");
    return StartStream(connection, channel != nullptr ? channel : "");
  }
  // A missing argument becomes an empty string, which is then looked up like any other name.
  const auto argument = [&](const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return std::string(value != nullptr ? value : "");
  };
  if (url == "/api/trend") {
    const TrendRing* ring = history_.Tag(argument("tag"));
    if (ring == nullptr)
      return Respond(connection, MHD_HTTP_NOT_FOUND, "application/json", "{\"error\":\"no such tag\"}");
    std::string out = "{\"tag\":\"";
    qvcmd::AppendJsonEscaped(out, argument("tag"));
    out += "\",\"points\":";
    AppendTrendJson(out, *ring);
    out += '}';
    return Respond(connection, MHD_HTTP_OK, "application/json", out);
  }
  if (url == "/api/history") {
    const TrendRing* exchanges = history_.Exchanges(argument("channel"));
    const TrendRing* errors = history_.Errors(argument("channel"));
    if (exchanges == nullptr || errors == nullptr) {
      return Respond(connection, MHD_HTTP_NOT_FOUND, "application/json", "{\"error\":\"no such channel\"}");
    }
    std::string out = "{\"channel\":\"";
    qvcmd::AppendJsonEscaped(out, argument("channel"));
    out += "\",\"exchanges_per_second\":";
    AppendTrendJson(out, *exchanges);
    out += ",\"errors_per_second\":";
    AppendTrendJson(out, *errors);
    out += '}';
    return Respond(connection, MHD_HTTP_OK, "application/json", out);
  }
  static const struct {
    const char* path;
    View view;
  } kViews[] = {{"/api/channels", View::Channels},
                {"/api/units", View::Units},
                {"/api/tags", View::Tags},
                {"/api/state", View::State},
                {"/metrics", View::Metrics}};
  for (const auto& [path, view] : kViews) {
    if (url != path) continue;
    return RespondShared(connection, MHD_HTTP_OK,
                         view == View::Metrics ? "text/plain; version=0.0.4; charset=utf-8" : "application/json",
                         Rendered(view));
  }
  return Respond(connection, MHD_HTTP_NOT_FOUND, "application/json", "{\"error\":\"no such page\"}");
}

int WebServer::StartStream(MHD_Connection* connection, const std::string& channelName) {
  // Each stream holds a connection for as long as the client stays, so their number has its own
  // limit.
  if (streams_.size() >= limits_.eventStreams) {
    return Respond(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "application/json",
                   "{\"error\":\"too many event streams\"}");
  }
  auto* stream = new Stream;
  stream->server = this;
  stream->connection = connection;
  if (!channelName.empty()) {
    for (const ChannelSnapshot& channel : snapshot_->channels) {
      if (channel.name == channelName) stream->packetChannel = channel.number;
    }
    // An unknown channel is refused. The stream is deleted by hand here, as no response owns it
    // yet.
    if (stream->packetChannel < 0) {
      delete stream;
      return Respond(connection, MHD_HTTP_NOT_FOUND, "application/json", "{\"error\":\"no such channel\"}");
    }
    // The page shows the packets from the moment it asks: the last few before, then the new ones.
    const uint64_t newest = packets_.Newest(stream->packetChannel);
    // A newest number of 57 starts the cursor at 37. With 12 it starts at 0, where an unsigned
    // subtraction would wrap to a huge number and no packet would ever count as new.
    stream->packetCursor = newest > 20 ? newest - 20 : 0;
  }
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Callbacks::ReadStream, stream, &Callbacks::FreeStream);
  if (response == nullptr) {
    delete stream;
    return MHD_NO;
  }
  // From here the response owns the stream. It is listed before queueing because, if that fails,
  // destroying the response calls FreeStream, which takes it out of the set and deletes it.
  streams_.insert(stream);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

// Expects a cleared stream and fills it with the state, the new packets or both, as server-sent
// events that each end in a blank line. Returns false when there is neither, which puts the stream
// to sleep.
bool WebServer::FillStream(Stream& stream) {
  if (snapshot_ != nullptr && snapshot_->sequence != stream.sentSequence) {
    stream.head = "event: state\ndata: ";
    stream.body = Rendered(View::State);
    stream.tail = "\n\n";
    stream.sentSequence = snapshot_->sequence;
  }
  if (stream.packetChannel >= 0 && packets_.Newest(stream.packetChannel) > stream.packetCursor) {
    std::string lines = "[";
    stream.packetCursor =
        packets_.Since(stream.packetChannel, stream.packetCursor, kPacketsPerEvent, [&](const PacketEntry& entry) {
          if (lines.size() > 1) lines += ',';
          AppendPacketJson(lines, entry);
        });
    // Appended to the tail so that packets follow a state event in the same fill. Without a new
    // state, head and body are empty and the tail is all that is sent.
    stream.tail += "event: packets\ndata: " + lines + "]\n\n";
  }
  return stream.Size() != 0;
}

int WebServer::HandleWrite(MHD_Connection* connection, const std::shared_ptr<Request>& shared) {
  Request& request = *shared;
  const auto reply = [&](const WriteResult& result) {
    return Respond(connection, result.status, "application/json", result.json);
  };
  // A write passes here twice: first to be checked and queued, then after the resume to send its
  // result. These two tests come first so that the second pass is not checked or queued again.
  if (request.answered) return reply(request.result);
  if (request.writeQueued) return MHD_YES;  // resumed before the answer: nothing to send yet
  if (!writes_) {
    return reply(Refused(MHD_HTTP_FORBIDDEN, kWritesOff));
  }
  const char* token = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kTokenHeader);
  if (token == nullptr || !SameToken(token, token_)) {
    return reply(Refused(MHD_HTTP_FORBIDDEN, "the write carries no valid token"));
  }
  if (request.bodyTooLarge) return reply(Refused(MHD_HTTP_CONTENT_TOO_LARGE, "the request body is too large"));
  const std::string tag = QueryValue(request.body, "tag");
  const std::string value = QueryValue(request.body, "value");
  if (tag.empty()) return reply(Refused(MHD_HTTP_BAD_REQUEST, "the write names no tag"));
  // Counts only writes the loop has not yet taken; those already with the handler are not
  // included.
  if (writeQueue_.size() >= limits_.writesQueued) {
    return reply(Refused(MHD_HTTP_SERVICE_UNAVAILABLE, "too many writes waiting"));
  }
  // The loop takes the write on its own timer; the connection waits, suspended, for the result.
  request.writeQueued = true;
  writeQueue_.push_back({tag, value, shared});
  // Keeps the request alive while it waits, and gives Stop the list of connections it must wake.
  suspendedWrites_.push_back(shared);
  MHD_suspend_connection(connection);
  loop_.StartTimer(writeTimer_, 0);
  return MHD_YES;
}

void WebServer::TakeWrites() {
  while (!writeQueue_.empty()) {
    // Taken off the queue before the handler runs, so the entry is gone whatever the handler does.
    QueuedWrite write = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    auto answer = [this, alive = std::weak_ptr<bool>(alive_), request = write.request](WriteResult result) {
      // The handler may answer after the server is gone, and this test must come before any member
      // is touched.
      if (alive.expired()) return;
      const std::shared_ptr<Request> waiting = request.lock();
      // Ignores a second answer, and one that comes after Stop has already answered the request or
      // after the request has ended.
      if (waiting == nullptr || waiting->answered) return;
      waiting->result = std::move(result);
      // The result and this mark must be in place before the resume, as HandleWrite sends a reply
      // only when it finds them.
      waiting->answered = true;
      suspendedWrites_.erase(std::remove(suspendedWrites_.begin(), suspendedWrites_.end(), waiting),
                             suspendedWrites_.end());
      MHD_resume_connection(waiting->connection);
      if (daemon_ != nullptr) loop_.StartTimer(timeoutTimer_, 0);
    };
    // Writes turned off (a reload) after this one was taken: it is refused as a new one would be.
    if (!writes_) {
      answer(Refused(MHD_HTTP_FORBIDDEN, kWritesOff));
      continue;
    }
    writeHandler_(write.tag, write.value, std::move(answer));
  }
}

void WebServer::Stop() {
  if (daemon_ == nullptr) return;
  // The library must not be stopped with suspended connections: each is woken with an answer.
  for (const std::shared_ptr<Request>& waiting : suspendedWrites_) {
    // HandleWrite sends this when the resumed request comes back to it in the run below. A late
    // answer from the handler then finds the request answered and does nothing.
    waiting->result = Refused(MHD_HTTP_SERVICE_UNAVAILABLE, "the gateway is stopping");
    waiting->answered = true;
    MHD_resume_connection(waiting->connection);
  }
  suspendedWrites_.clear();
  writeQueue_.clear();
  for (Stream* stream : streams_) {
    stream->ending = true;
    if (stream->suspended) {
      stream->suspended = false;
      MHD_resume_connection(stream->connection);
    }
  }
  // One run lets the library take up the resumed connections, sending the refusals and ending the
  // streams, before it is stopped.
  MHD_run(daemon_);
  // Unwatched first, as stopping the daemon closes this descriptor.
  loop_.Unwatch(epollFd_);
  // Closes the remaining connections, which calls Completed, Notify and FreeStream. The server's
  // sets must still exist at that point, which is why the destructor calls Stop.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  for (int timer : {timeoutTimer_, sweepTimer_, writeTimer_}) loop_.DeleteTimer(timer);
}

}  // namespace qvweb
