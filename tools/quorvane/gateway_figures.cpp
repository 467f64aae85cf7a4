/*
 * Appends the gateway's state to a snapshot as gauges and counters. The connection figures are
 * added whenever a gateway exists; the store's follow only when a store was asked for, whether or
 * not it is working.
 */
#include "gateway_figures.h"

namespace qvcmd {

void AddGatewayFigures(const std::unique_ptr<MqttGateway>& gateway, qvweb::Snapshot& snapshot) {
  if (!gateway) return;
  using Kind = qvweb::Figure::Kind;
  const MqttStatus& status = gateway->Status();
  // One series per state, told apart by the label, with 1 on the state that holds: while
  // connected, the three read 0, 1, 0. Adding all of them each time brings the old state back to 0
  // after a change.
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
  // A store that could not be opened, or failed while running, stays in the figures: inactive, its
  // counters as they were, so that its failure can be watched for.
  if (!gateway->StoreWanted()) return;
  const MqttStoreCounters store = gateway->StoreCounters();
  snapshot.figures.push_back({"quorvane_mqtt_store_active",
                              "1 while the store is in use, 0 when the gateway goes on without it",
                              Kind::Gauge,
                              {},
                              store.active ? 1.0 : 0.0});
  const std::pair<const char*, uint64_t> counters[] = {
      {"quorvane_mqtt_store_stored_total", store.stored},
      {"quorvane_mqtt_store_forwarded_total", store.forwarded},
      {"quorvane_mqtt_store_dropped_total", store.dropped},
  };
  const char* const help[] = {"Changes the store took on their way to the broker",
                              "Stored changes the broker acknowledged", "Stored changes dropped (full, or refused)"};
  // counters and help are paired by index, so both arrays must keep the same order, and a further
  // counter needs an entry in each and a higher bound here. The cast to double is exact up to
  // 2^53.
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
