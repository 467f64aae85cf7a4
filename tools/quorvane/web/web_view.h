// The web view of `run`: publishes a snapshot of the run every second to the HTTP server, keeps the
// trends and the packets the page shows, and carries the page's writes to the tag runner, checked
// as `write` checks them.
#pragma once
#include <memory>
#include <string>

#include "capture/line_tap.h"
#include "history.h"
#include "host.h"
#include "http_config.h"
#include "packet_log.h"
#include "snapshot.h"
#include "tags.h"
#include "web_server.h"

namespace qvweb {

class WebView {
 public:
  static constexpr uint32_t kPublishMs = 1000;
  static constexpr int kWritesInFlight = 32;
  // The token of a write is at least this long, and its file not readable by others.
  static constexpr size_t kShortestToken = 16;

  // listen: "[ADDR:]PORT" from --http; empty to take the [http] section's.
  WebView(const qvcmd::HttpConfig& config, qvhost::Host& host, qvhost::TagRunner& runner);
  ~WebView();
  // Reads the token, listens and publishes the first snapshot. False with a message when it cannot.
  bool Start(const std::string& listen, std::string& error);
  // What the port taps saw, for the live packet stream; they are asked first whether anyone shows
  // the channel's packets.
  void PacketSeen(const qvcap::SummaryLine& line, bool toUnit);
  bool WantsPackets(int channel) const { return server_ && server_->ShowsPackets(channel); }
  // Whether a reload's [http] section can be taken: the token its writes need can be read. A reload
  // that fails this is refused before anything changes.
  bool Check(const qvcmd::HttpConfig& fresh, std::string& error) const;
  // After a reload: the tags and channels are taken again, and a changed [http] section is applied
  // (writes, token and metrics at once; a new address or port by listening there, the old one
  // closed only once the new one listens, and kept when it cannot). An address given by --http
  // stays. What to tell the operator: what changed, and what could not be.
  struct ReloadSaid {
    std::string notice;
    std::string warning;
  };
  ReloadSaid Reloaded(const qvcmd::HttpConfig& fresh);
  // Where other parts of `run` add their figures (see Figure in snapshot.h).
  SnapshotMaker& Snapshots() { return maker_; }
  int Port() const { return server_ ? server_->Port() : 0; }
  // Where the page is served: "http://ADDR:PORT/", an IPv6 address in brackets.
  std::string Url() const;

 private:
  void Publish();
  MetricsOptions MetricsOf(const qvcmd::HttpConfig& config) const;
  void Write(const std::string& tag, const std::string& value, std::function<void(WriteResult)> done);

  qvcmd::HttpConfig config_;
  qvhost::Host& host_;
  qvhost::TagRunner& runner_;
  SnapshotMaker maker_;
  std::unique_ptr<History> history_;
  std::shared_ptr<const Snapshot> last_;  // the snapshot published last
  PacketLog packets_;
  std::unique_ptr<WebServer> server_;
  std::string address_;
  std::string listenOption_;  // --http's, which a reload leaves as it is
  int publishTimer_ = -1;
  int writesInFlight_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The first line of the token file, checked: it exists, others cannot read it, it is long enough.
bool ReadToken(const std::string& path, std::string& token, std::string& error);

}  // namespace qvweb
