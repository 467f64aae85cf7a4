// What the web view's tests share: a snapshot made by hand, and loopback HTTP clients that run on a
// thread of their own while the test's thread runs the server's event loop.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "event_loop.h"
#include "snapshot.h"

namespace webtest {

// Every changing value follows from the sequence: 5 gives wallMs 1798900005000 and the value
// "1005" for u1.word3, so a test can work out what it expects to see. The label table is static,
// so a pointer to it stays valid after the return.
inline qvweb::Snapshot MakeSnapshot(uint64_t sequence, size_t extraTags = 0) {
  static const char* const kLabels[qvweb::kStatCounters] = {
      "DCB Requests",       "Inbuffer max",       "Invalid packets",      "Packets received",     "Cache hits",
      "Cache hit rate (%)", "Sent ZMRP packets",  "Resent packets",       "Event Queue Polls",    "Answer later",
      "Send Error",         "Outstanding DCB's",  "Max outst. DCB's",     "Phys. read time (ms)", "Cache Cleared",
      "Bad Event Data",     "Didn't send packet", "Event Queue Normal..", "Rejected polls",       "Channel status"};
  qvweb::Snapshot snapshot;
  snapshot.sequence = sequence;
  snapshot.wallMs = 1798900000000 + static_cast<int64_t>(sequence) * 1000;
  snapshot.startWallMs = 1798900000000;
  snapshot.statLabels = kLabels;
  qvweb::ChannelSnapshot channel;
  channel.name = "north";
  channel.port = "tcp:127.0.0.1:4001";
  channel.number = 0;
  channel.lineUp = true;
  // Each counter gets a value of its own: with sequence 5, counter 3 holds 305 and counter 4 holds
  // 405, so a mixed-up index shows.
  for (int i = 0; i < qvweb::kStatCounters; ++i) channel.stats[i] = 100 * i + static_cast<int32_t>(sequence);
  channel.exchangesPerSecond = 9.5;
  snapshot.channels.push_back(channel);
  snapshot.units.push_back({"north", "1", qvhost::UnitState::OnLine, 0});
  snapshot.units.push_back({"north", "2", qvhost::UnitState::OffLine, 21});
  qvweb::TagSnapshot word;
  word.name = "u1.word3";
  word.channel = "north";
  word.unit = "1";
  word.type = "integer";
  word.value = std::to_string(1000 + sequence);
  word.quality = qvhost::Quality::Good;
  // The value is 100 ms old by the snapshot's own clock, whatever the sequence.
  word.readWallMs = snapshot.wallMs - 100;
  word.numeric = true;
  word.number = 1000.0 + static_cast<double>(sequence);
  word.writable = true;
  word.writeFormat = "an integer -32768..32767";
  snapshot.tags.push_back(word);
  // Starts as a copy of the word, so channel, unit, quality, read time and the write fields are
  // the same in both tags.
  qvweb::TagSnapshot list = word;
  list.name = "u1.recipe";
  list.type = "iparlist";
  list.value = "1;2;3";
  list.numeric = false;
  snapshot.tags.push_back(list);
  // With extraTags 0 the snapshot has two tags; with 1000 it has 1002, the added ones named
  // bulk.tag0 to bulk.tag999.
  for (size_t i = 0; i < extraTags; ++i) {
    qvweb::TagSnapshot more = word;
    more.name = "bulk.tag" + std::to_string(i);
    snapshot.tags.push_back(more);
  }
  return snapshot;
}

// A blocking loopback socket to the port, or -1; a read or write waits at most silenceSeconds.
inline int Connect(int port, long silenceSeconds = 5) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for one call, not for a whole exchange: a server that sends a little every few
  // seconds keeps a reader going. Zero seconds would mean no limit at all.
  timeval limit{silenceSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the bytes, so the loop goes on from where the last one stopped.
// An error or a timeout gives false; an empty string gives true without a call.
inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes (or the socket's silence limit).
inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  // A close (0) and an error or timeout (-1) both end the loop, so the text may be only part of an
  // answer.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// One request on a connection of its own, "Connection: close": the whole answer.
inline std::string Exchange(int port, const std::string& request, long silenceSeconds = 5) {
  const int fd = Connect(port, silenceSeconds);
  // A failed connect and a failed send both give "", for which StatusOf returns 0.
  if (fd < 0) return "";
  std::string answer = SendAll(fd, request) ? ReadAll(fd) : "";
  close(fd);
  return answer;
}

// Each extra header must end with its own "\r\n", since the blank line that ends the head follows
// directly. "Connection: close" matters because ReadAll stops only at the server's close or at the
// silence limit.
inline std::string Get(int port, const std::string& path, const std::string& headers = "", long silenceSeconds = 5) {
  return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n",
                  silenceSeconds);
}

// The body goes out as given, so the caller does any form encoding; its length is counted here.
// Extra headers need their own "\r\n", as in Get.
inline std::string Post(int port, const std::string& path, const std::string& body, const std::string& headers = "") {
  return Exchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

// In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11. Anything too short or not starting with
// "HTTP/" gives 0.
inline int StatusOf(const std::string& answer) {
  return answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

inline std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Runs the loop until the client work started on its own thread is done (at most `seconds`).
template <typename Work>
auto WhileServing(qvhost::EventLoop& loop, Work work, int seconds = 20) {
  // The loop stays on the calling thread; only the work moves to a new one, so it must not touch
  // the loop's objects without care for that.
  auto done = std::async(std::launch::async, work);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    loop.RunOnce(5);
  }
  // Past the deadline the loop no longer runs, yet get() still waits for the work to return;
  // sockets from Connect then end by their silence limit. An exception thrown in the work comes
  // out here.
  return done.get();
}

}  // namespace webtest
