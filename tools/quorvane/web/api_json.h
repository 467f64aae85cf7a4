// The snapshot as JSON: /api/channels, /api/units, /api/tags, the page's live state, trends and
// packets.
#pragma once
#include <string>

#include "history.h"
#include "packet_log.h"
#include "snapshot.h"

namespace qvweb {

void AppendChannelsJson(std::string& out, const Snapshot& snapshot);
void AppendUnitsJson(std::string& out, const Snapshot& snapshot);
void AppendTagsJson(std::string& out, const Snapshot& snapshot);
// Everything the page shows at once: {"sequence":…,"time":…,"writes":…,"channels":[…],"units":[…],
// "tags":[…],"figures":[…]}.
void AppendStateJson(std::string& out, const Snapshot& snapshot);
// [[wall ms, value], …], oldest first.
void AppendTrendJson(std::string& out, const TrendRing& ring);
// One packet: {"seq":…,"time":"…","dir":"to unit"|"to master","text":"…"}.
void AppendPacketJson(std::string& out, const PacketEntry& entry);
// A double as JSON (null when not finite).
void AppendNumber(std::string& out, double value);

}  // namespace qvweb
