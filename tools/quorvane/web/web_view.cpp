/*
 * Ties a running host to its web page. Start reads the write token if writes are on, takes a first
 * snapshot, opens the server and sets a timer; each timer run makes a new snapshot, adds it to the
 * history and hands it to the server. A write from the page comes back through a handler to Write,
 * which checks it and passes it to the tag runner, whose completion answers the page. A reload
 * either changes the running server in place or puts a new one in its stead, over the same history
 * and packet log.
 */
#include "web_view.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "driver_errors.h"
#include "report.h"

#ifndef QV_BUILD_TYPE
#define QV_BUILD_TYPE "unknown"
#endif

namespace qvweb {
namespace {

// Appended piece by piece: GCC 12 warns (wrongly) about the copy in "\"" + std::string.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  quoted += qvcmd::JsonEscape(text);
  quoted += '"';
  return quoted;
}

// Serves the answers Write gives without a driver result; the text inside goes through Quoted, so
// a tag or value sent by the client cannot break the JSON.
WriteResult Refusal(int status, const std::string& tag, const std::string& value, const std::string& message) {
  return {status, "{\"tag\":" + Quoted(tag) + ",\"value\":" + Quoted(value) +
                      ",\"result\":\"refused\",\"message\":" + Quoted(message) + "}"};
}

// The section's settings, wherever it stands in the file.
bool SameSettings(qvcmd::HttpConfig a, qvcmd::HttpConfig b) {
  // Both arguments are copies, so the line numbers can be zeroed here; compared as they stand, a
  // section merely moved down the file would count as changed.
  a.line = b.line = 0;
  return a == b;
}

std::string Banner(const qvhost::Host& host) {
  const DriverInfo* info = host.Info();
  // The length is bounded by the array, as a banner that fills it has no terminating zero.
  return std::string(info->banner, strnlen(info->banner, sizeof info->banner));
}

}  // namespace

bool ReadToken(const std::string& path, std::string& token, std::string& error) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "http: token_file " + path + " is not a file that can be read";
    return false;
  }
  if ((status.st_mode & S_IROTH) != 0) {
    error = "http: token_file " + path + " can be read by every user (chmod o-r " + path + ")";
    return false;
  }
  // An empty file fails in getline; an empty first line is read, and then fails the length check
  // below.
  std::ifstream file(path);
  if (!file || !std::getline(file, token)) {
    error = "http: token_file " + path + " cannot be read";
    return false;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  // Measured after the trailing blanks are cut: 15 characters and a space are refused, 16
  // characters pass.
  if (token.size() < WebView::kShortestToken) {
    error =
        "http: the token in " + path + " is shorter than " + std::to_string(WebView::kShortestToken) + " characters";
    return false;
  }
  return true;
}

WebView::WebView(const qvcmd::HttpConfig& config, qvhost::Host& host, qvhost::TagRunner& runner)
    : config_(config), host_(host), runner_(runner), maker_(host, runner, config.writes) {}

// The timer's callback holds this, so it must not outlive the view.
WebView::~WebView() {
  if (server_) server_->Stop();
  if (publishTimer_ >= 0) host_.Loop().DeleteTimer(publishTimer_);
}

bool WebView::Start(const std::string& listen, std::string& error) {
  listenOption_ = listen;
  address_ = config_.address;
  int port = config_.port < 0 ? 0 : config_.port;
  if (!listen.empty() && !qvcmd::ParseListenAddress(listen, address_, port, error)) {
    error = "--http " + error;
    return false;
  }
  std::string token;
  if (config_.writes && !ReadToken(config_.tokenFile, token, error)) return false;
  last_ = maker_.Make();
  // The history must exist before the server, which is given a reference to it.
  history_ = std::make_unique<History>(*last_);
  history_->Add(*last_);
  server_ = std::make_unique<WebServer>(host_.Loop(), *history_, packets_, MetricsOf(config_));
  if (config_.writes) {
    server_->EnableWrites(token, [this](const std::string& tag, const std::string& value,
                                        std::function<void(WriteResult)> done) { Write(tag, value, std::move(done)); });
  }
  if (!server_->Start(address_, port, error)) return false;
  server_->Publish(last_);
  publishTimer_ = host_.Loop().CreateTimer([this] { Publish(); });
  host_.Loop().StartTimer(publishTimer_, kPublishMs);
  return true;
}

// Each run sets the timer for the next one; without the last line publishing would stop after one
// round.
void WebView::Publish() {
  last_ = maker_.Make();
  history_->Add(*last_);
  server_->Publish(last_);
  host_.Loop().StartTimer(publishTimer_, kPublishMs);
}

std::string WebView::Url() const {
  const bool v6 = address_.find(':') != std::string::npos;
  // Address ::1 and port 8080 give [::1]:8080, since the colons of the address would otherwise run
  // into the port's.
  return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(Port()) + "/";
}

MetricsOptions WebView::MetricsOf(const qvcmd::HttpConfig& config) const {
  return {config.tagValues, Banner(host_), QV_BUILD_TYPE};
}

bool WebView::Check(const qvcmd::HttpConfig& fresh, std::string& error) const {
  std::string token;
  // Evaluated left to right: the token file is read only when the settings differ and writes are
  // wanted.
  return SameSettings(fresh, config_) || !fresh.writes || ReadToken(fresh.tokenFile, token, error);
}

WebView::ReloadSaid WebView::Reloaded(const qvcmd::HttpConfig& fresh) {
  maker_.TagsChanged();
  ReloadSaid said;
  if (SameSettings(fresh, config_)) return said;
  if (!fresh.present && listenOption_.empty()) {
    // Taps, timers and the page were set up for it at the start; they go with the run.
    config_ = fresh;
    said.warning = "http: the web view goes when run is started again without an [http] section";
    return said;
  }
  std::string token;
  if (fresh.writes && !ReadToken(fresh.tokenFile, token, said.warning)) {
    said.warning += "; the web view keeps its running settings";
    return said;
  }
  const auto handler = [this](const std::string& tag, const std::string& value, std::function<void(WriteResult)> done) {
    Write(tag, value, std::move(done));
  };
  std::string address = address_;
  int port = server_->Port();
  // The configured values are compared with each other, not with the live port: with port 0 in
  // both and the server on 40123, nothing has changed and 40123 stays.
  if (listenOption_.empty() && (fresh.address != config_.address || fresh.port != config_.port)) {
    address = fresh.address;
    port = fresh.port < 0 ? 0 : fresh.port;
  }
  qvcmd::HttpConfig taken = fresh;
  bool moved = false;
  // Compared with where the server really listens: changing the setting from port 0 to the 40123
  // it already got needs no new listener.
  if (address != address_ || port != server_->Port()) {
    auto next = std::make_unique<WebServer>(host_.Loop(), *history_, packets_, MetricsOf(fresh));
    if (fresh.writes) next->EnableWrites(token, handler);
    std::string error;
    if (next->Start(address, port, error)) {
      next->Publish(last_);
      server_ = std::move(next);  // the old one's connections end with it
      address_ = address;
      moved = true;
      // Url() reads server_ and address_, so both are replaced before this message is built.
      said.notice = "http: serving " + Url() + ", ";
    } else {
      // The rest of the section is still taken (writes turned off above all); the address is tried
      // again at the next reload.
      said.warning = error + "; the web view stays on " + Url();
      // With the old address kept in config_, the next reload of the same section still sees a
      // difference and gets this far again.
      taken.address = config_.address;
      taken.port = config_.port;
    }
  }
  // A server that was just put in place got its metrics options and writes above; one that stays,
  // also after a failed move, gets them here.
  if (!moved) {
    server_->SetMetricsOptions(MetricsOf(fresh));
    if (fresh.writes) {
      server_->EnableWrites(token, handler);
    } else {
      server_->DisableWrites();
    }
  }
  maker_.SetWritesEnabled(fresh.writes);
  config_ = taken;
  said.notice = (said.notice.empty() ? "http: " : said.notice) + "writes from the page " +
                (fresh.writes ? "on" : "off") + ", tag values in the metrics " + (fresh.tagValues ? "on" : "off");
  return said;
}

// server_ is used unchecked, so the caller must first have had true from WantsPackets, which is
// false until a server exists. The packet goes into the log before the streams are woken to look
// for it.
void WebView::PacketSeen(const qvcap::SummaryLine& line, bool toUnit) {
  packets_.Add(line.channel, static_cast<int64_t>(line.microseconds), toUnit, line.text.data(), line.text.size());
  server_->PacketsArrived();
}

// The checks of `write` (the tag is there, the value fits it) and, as for a write from the broker,
// writable = no; then the driver's answer.
void WebView::Write(const std::string& name, const std::string& value, std::function<void(WriteResult)> done) {
  const qvhost::TagConfig* tag = nullptr;
  for (const qvhost::TagConfig& candidate : runner_.GetConfig().tags) {
    if (candidate.name == name) tag = &candidate;
  }
  if (tag == nullptr) return done(Refusal(404, name, value, "no tag '" + name + "' on this gateway"));
  std::string error;
  if (!qvhost::CheckWritable(*tag, error)) return done(Refusal(403, name, value, error));
  if (!qvhost::CheckWriteValue(*tag, value, error)) return done(Refusal(400, name, value, error));
  // With 32 writes issued and unanswered, the next one gets 503 and never reaches the runner.
  if (writesInFlight_ >= kWritesInFlight) {
    return done(Refusal(503, name, value, "too many writes in flight (" + std::to_string(kWritesInFlight) + ")"));
  }
  const bool issued = runner_.Write(
      name, value,
      [this, alive = std::weak_ptr<bool>(alive_), name, value, done](int32_t code) {
        // The completion may come after the view is gone; alive_ has then expired, and neither
        // this nor done may be touched.
        if (alive.expired()) return;
        // The slot is given back before done runs, so a write begun from there finds it free.
        --writesInFlight_;
        std::string json = "{\"tag\":" + Quoted(name) + ",\"value\":" + Quoted(value);
        if (code == 0) {
          done({200, json + ",\"result\":\"done\",\"error\":0,\"error_name\":\"NO_ERROR\"}"});
        } else {
          done({502, json + ",\"result\":\"error\",\"error\":" + std::to_string(code) +
                         ",\"error_name\":" + Quoted(qvhost::DriverErrorName(code)) +
                         ",\"message\":" + Quoted(qvhost::DriverErrorText(code)) + "}"});
        }
      },
      error);
  if (!issued) return done(Refusal(400, name, value, error));
  // Counted only once issued. Should the completion run inside runner_.Write, the count goes 0,
  // -1, 0 and still comes out right.
  ++writesInFlight_;
}

}  // namespace qvweb
