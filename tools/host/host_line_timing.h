// The driver's line timing rule as this host reckons with it: the line timing keys of [QUORVANE] as
// the driver takes them, against the driver information block as it is now.
#pragma once
#include "quorvane/line_timing.h"

namespace qvhost {

class Host;

// The keys as the driver takes them: each in the range of the driver's key table, or not given.
QvLineTimingKeys HostTimingKeys(const Host& host);
// The line's waits by those keys.
QvLineTiming HostLineTiming(const Host& host, const QvLineTimingKeys& keys);

}  // namespace qvhost
