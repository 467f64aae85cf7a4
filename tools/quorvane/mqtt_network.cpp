// The gateway's network thread: it connects to the broker, runs the client library's loop and, when
// the connection cannot be made or is lost, says why and tries again with back-off. The library's
// own loop thread would stop for good after a TLS error and say nothing of a connection that cannot
// be made, so the thread is the gateway's.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "mqtt_gateway.h"

namespace qvcmd {

const char* MqttStateName(MqttState state) {
  switch (state) {
    case MqttState::Connecting:
      return "connecting";
    case MqttState::Connected:
      return "connected";
    case MqttState::Refused:
      return "refused";
  }
  return "?";
}

std::string MqttStatusText(const MqttStatus& status) {
  std::string text = MqttStateName(status.state);
  text += status.state == MqttState::Refused ? " by " : " to ";
  text += status.broker;
  if (!status.reason.empty()) text += " (" + status.reason + ")";
  return text;
}

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Why a call of the library failed, in words: the system's for a socket error, the library's last
// error message for TLS (which names the certificate problem), else the library's text.
std::string MqttGateway::FailureText(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) return std::strerror(savedErrno);
  if (rc == MOSQ_ERR_TLS) {
    std::lock_guard<std::mutex> hold(logLock_);
    if (!lastLibraryError_.empty()) return "TLS: " + lastLibraryError_;
  }
  return mosquitto_strerror(rc);
}

void MqttGateway::NoteLibraryError(const char* text) {
  std::lock_guard<std::mutex> hold(logLock_);
  lastLibraryError_ = text ? text : "";
}

// Waits out the back-off, or less when the gateway stops.
void MqttGateway::WaitBeforeRetry(uint32_t seconds) {
  std::unique_lock<std::mutex> hold(wakeLock_);
  wake_.wait_for(hold, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
}

void MqttGateway::NetworkLoop() {
  uint32_t backoff = kRetryFirstSeconds;
  while (!stopping_.load() && !refused_.load()) {
    {
      std::lock_guard<std::mutex> hold(logLock_);
      lastLibraryError_.clear();
    }
    {
      std::lock_guard<std::mutex> hold(logLock_);
      disconnectCode_ = -1;
      disconnectReason_.clear();
    }
    // The broker is told the largest packet the gateway takes, and sends nothing larger. The library
    // sends connect properties only with its blocking connect, so every try is one: on loopback or a
    // network that answers it returns at once; a broker behind a firewall that drops the connection
    // keeps this thread (and a Stop) waiting for the system's connect time-out.
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaximumPacketBytes);
    errno = 0;
    int rc = mosquitto_connect_bind_v5(client_, config_.host.c_str(), config_.port, config_.keepAliveSeconds, nullptr,
                                       properties);
    int savedErrno = errno;
    mosquitto_property_free_all(&properties);
    bool noAnswer = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      // The connection is made when the broker's answer arrives (OnConnect); until then, and after,
      // the loop runs until the connection ends.
      const Clock::time_point began = Clock::now();
      while (!stopping_.load()) {
        errno = 0;
        rc = mosquitto_loop(client_, kLoopWaitMs, 1);
        savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) break;
        if (!sessionUp_.load() && !refused_.load() && Clock::now() - began > std::chrono::seconds(kAnswerSeconds)) {
          noAnswer = true;
          break;
        }
      }
    }
    if (stopping_.load() || refused_.load()) break;
    const bool wasUp = sessionUp_.exchange(false);
    if (wasUp) backoff = kRetryFirstSeconds;
    Inbound inbound{};
    inbound.kind = wasUp ? Inbound::Lost : Inbound::ConnectFailed;
    inbound.code = rc;
    inbound.payload = noAnswer ? "no answer from the broker in " + std::to_string(kAnswerSeconds) + " s"
                      : wasUp  ? LostText(rc, savedErrno)
                               : FailureText(rc, savedErrno);
    inbound.retrySeconds = backoff;
    Queue(std::move(inbound));
    WaitBeforeRetry(backoff);
    backoff = std::min(backoff * 2, kRetryLastSeconds);
  }
  // A disconnect asked for by Stop goes out before the thread ends (the broker then publishes the
  // last will); the loop ends as soon as the connection is closed.
  for (int i = 0; i < kDisconnectPasses && mosquitto_loop(client_, kLoopWaitMs, 1) == MOSQ_ERR_SUCCESS; ++i) {
  }
}

}  // namespace qvcmd
