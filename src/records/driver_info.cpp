/*
 * Builds the driver's information block once, during static initialisation, and hands out that one
 * object both as a read-only reference and as a writable pointer, so a change made through the
 * pointer shows in later reads through the reference.
 */
#include "records/driver_info.h"

#include <cstring>

#include "records/channel.h"
#include "records/unit.h"

namespace qv {
namespace {

// A label's position is its index in the block: "Cache hits" is entry 4 and lands in
// statLabels[4].
const char* const kStatLabels[20] = {
    "DCB Requests",       "Inbuffer max",       "Invalid packets",      "Packets received",     "Cache hits",
    "Cache hit rate (%)", "Sent ZMRP packets",  "Resent packets",       "Event Queue Polls",    "Answer later",
    "Send Error",         "Outstanding DCB's",  "Max outst. DCB's",     "Phys. read time (ms)", "Cache Cleared",
    "Bad Event Data",     "Didn't send packet", "Event Queue Normal..", "Rejected polls",       "Channel status",
};

DriverInfo MakeInfo() {
  DriverInfo info{};
  info.infoVersion = 2;
  // Taken with sizeof, so both sizes follow when a field is added to either record.
  info.channelRecordSize = sizeof(Channel);
  info.unitRecordSize = sizeof(Unit);
  info.hostWord10 = 0;
  info.hostWord12 = 10;
  info.hostWord14 = 16;
  info.writeKeepsError = 0;
  info.retryCount = 2;
  info.requestPeriod = 750;
  info.responseTimeout = 2000;
  info.noReceiveHandler = 0;
  info.hostWord28 = 30000;
  std::strncpy(info.banner, "Quorvane/Brindax ZMRP driver, Version 1.15", sizeof info.banner);
  std::strncpy(info.name, "Quorvane", sizeof info.name);
  for (int i = 0; i < 20; ++i) info.statLabels[i] = kStatLabels[i];
  return info;
}

DriverInfo g_info = MakeInfo();

}  // namespace

const DriverInfo& Info() { return g_info; }
DriverInfo* InfoAddress() { return &g_info; }

}  // namespace qv
