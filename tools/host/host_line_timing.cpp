#include "host_line_timing.h"

#include <cstring>

#include "driver_key_ranges.h"
#include "host.h"
#include "quorvane/driver_keys.h"

namespace qvhost {
namespace {

int64_t TimingKey(const Host& host, const char* key) {
  const std::string* text = host.Param(key);
  long value = 0;
  if (text == nullptr || !ReadDriverInt(*text, value)) return QV_TIMING_NOT_GIVEN;
  for (const QvDriverIntKey& entry : kQvDriverIntKeys) {
    if (std::strcmp(entry.name, key) == 0) return QvTimingKeyTaken(value, entry.low, entry.high);
  }
  return QV_TIMING_NOT_GIVEN;
}

}  // namespace

QvLineTimingKeys HostTimingKeys(const Host& host) {
  return QvLineTimingKeys{TimingKey(host, "RequestGap"), TimingKey(host, "IdlePollPeriod"),
                          TimingKey(host, "ResponseTimeout")};
}

// Before the driver is attached there is no information block: its defaults stand in.
QvLineTiming HostLineTiming(const Host& host, const QvLineTimingKeys& keys) {
  const DriverInfo* info = host.Info();
  return QvLineTimingOf(keys, info ? info->requestPeriod : 750, info ? info->responseTimeout : 2000);
}

}  // namespace qvhost
