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

WriteResult Refusal(int status, const std::string& tag, const std::string& value, const std::string& message) {
  return {status, "{\"tag\":" + Quoted(tag) + ",\"value\":" + Quoted(value) +
                      ",\"result\":\"refused\",\"message\":" + Quoted(message) + "}"};
}

std::string Banner(const qvhost::Host& host) {
  const DriverInfo* info = host.Info();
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
  std::ifstream file(path);
  if (!file || !std::getline(file, token)) {
    error = "http: token_file " + path + " cannot be read";
    return false;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (token.size() < WebView::kShortestToken) {
    error =
        "http: the token in " + path + " is shorter than " + std::to_string(WebView::kShortestToken) + " characters";
    return false;
  }
  return true;
}

WebView::WebView(const qvcmd::HttpConfig& config, qvhost::Host& host, qvhost::TagRunner& runner)
    : config_(config), host_(host), runner_(runner), maker_(host, runner, config.writes) {}

WebView::~WebView() {
  if (server_) server_->Stop();
  if (publishTimer_ >= 0) host_.Loop().DeleteTimer(publishTimer_);
}

bool WebView::Start(const std::string& listen, std::string& error) {
  address_ = config_.address;
  int port = config_.port < 0 ? 0 : config_.port;
  if (!listen.empty() && !qvcmd::ParseListenAddress(listen, address_, port, error)) {
    error = "--http " + error;
    return false;
  }
  std::string token;
  if (config_.writes && !ReadToken(config_.tokenFile, token, error)) return false;
  const std::shared_ptr<const Snapshot> first = maker_.Make();
  history_ = std::make_unique<History>(*first);
  history_->Add(*first);
  MetricsOptions metrics{config_.tagValues, Banner(host_), QV_BUILD_TYPE};
  server_ = std::make_unique<WebServer>(host_.Loop(), *history_, packets_, metrics);
  if (config_.writes) {
    server_->EnableWrites(token, [this](const std::string& tag, const std::string& value,
                                        std::function<void(WriteResult)> done) { Write(tag, value, std::move(done)); });
  }
  if (!server_->Start(address_, port, error)) return false;
  server_->Publish(first);
  publishTimer_ = host_.Loop().CreateTimer([this] { Publish(); });
  host_.Loop().StartTimer(publishTimer_, kPublishMs);
  return true;
}

void WebView::Publish() {
  const std::shared_ptr<const Snapshot> snapshot = maker_.Make();
  history_->Add(*snapshot);
  server_->Publish(snapshot);
  host_.Loop().StartTimer(publishTimer_, kPublishMs);
}

std::string WebView::Reloaded(const qvcmd::HttpConfig& fresh) {
  maker_.TagsChanged();
  if (fresh == config_) return "";
  config_ = fresh;
  return "http: the changes to [http] take effect when run is started again";
}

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
  if (writesInFlight_ >= kWritesInFlight) {
    return done(Refusal(503, name, value, "too many writes in flight (" + std::to_string(kWritesInFlight) + ")"));
  }
  const bool issued = runner_.Write(
      name, value,
      [this, alive = std::weak_ptr<bool>(alive_), name, value, done](int32_t code) {
        if (alive.expired()) return;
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
  ++writesInFlight_;
}

}  // namespace qvweb
