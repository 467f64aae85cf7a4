// What the web view and /metrics show of the MQTT gateway: its connection to the broker and, with
// store = yes, the store's counters, as figures of the run's snapshot.
#pragma once
#include <memory>

#include "mqtt_gateway.h"
#include "web/snapshot.h"

namespace qvcmd {

// The figures of the gateway held at `gateway` (none while it holds no gateway).
void AddGatewayFigures(const std::unique_ptr<MqttGateway>& gateway, qvweb::Snapshot& snapshot);

}  // namespace qvcmd
