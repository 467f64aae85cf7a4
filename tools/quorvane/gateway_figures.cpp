#include "gateway_figures.h"

namespace qvcmd {

void AddGatewayFigures(const std::unique_ptr<MqttGateway>& gateway, qvweb::Snapshot& snapshot) {
  if (!gateway) return;
  using Kind = qvweb::Figure::Kind;
  const MqttStatus& status = gateway->Status();
  for (MqttState state : {MqttState::Connecting, MqttState::Connected, MqttState::Refused}) {
    snapshot.figures.push_back({"quorvane_mqtt_state",
                                "The gateway's connection to its broker: 1 for its state now",
                                Kind::Gauge,
                                {{"broker", status.broker}, {"state", MqttStateName(state)}},
                                status.state == state ? 1.0 : 0.0});
  }
  snapshot.figures.push_back({"quorvane_mqtt_failed_attempts",
                              "Connection attempts failed since the last connection",
                              Kind::Gauge,
                              {{"broker", status.broker}},
                              static_cast<double>(status.failures)});
  const MqttStoreCounters store = gateway->StoreCounters();
  if (!store.active) return;
  const std::pair<const char*, uint64_t> counters[] = {
      {"quorvane_mqtt_store_stored_total", store.stored},
      {"quorvane_mqtt_store_forwarded_total", store.forwarded},
      {"quorvane_mqtt_store_dropped_total", store.dropped},
  };
  const char* const help[] = {"Changes the store took while the broker did not have them",
                              "Stored changes the broker acknowledged", "Stored changes dropped (full, or refused)"};
  for (size_t i = 0; i < 3; ++i) {
    snapshot.figures.push_back(
        {counters[i].first, help[i], Kind::Counter, {}, static_cast<double>(counters[i].second)});
  }
  snapshot.figures.push_back({"quorvane_mqtt_store_queued",
                              "Changes in the store now, waiting for the broker",
                              Kind::Gauge,
                              {},
                              static_cast<double>(store.queued)});
}

}  // namespace qvcmd
