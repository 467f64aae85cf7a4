/*
 * Turns driver error codes into names and short texts from one constant table. The name and text
 * functions share the same lookup, so a code missing from the table gets a fallback word and never
 * a null string.
 */
#include "driver_errors.h"

#include <iterator>

namespace qvhost {
namespace {

// Searched from the front with the first match winning, so each code should stand here once; the
// order has no other effect.
constexpr DriverErrorInfo kDriverErrors[] = {
    {0, "NO_ERROR", "done"},
    {5, "DRIVER_MSG_OVERRUN", "receive buffer overflow"},
    {10, "DRIVER_BAD_TRANSMIT", "the port did not take the whole packet"},
    {15, "DRIVER_INVALID_COMMAND", "request not supported"},
    {16, "ERROR_TIMER_CREATE", "a channel timer could not be created"},
    {17, "ERROR_NO_CHANNEL_SLOT", "every channel slot is taken"},
    {18, "ERROR_BAD_CHANNEL", "channel not open"},
    {19, "ERROR_NOT_QUEUED", "the request was not queued"},
    {21, "DRIVER_TIMEOUT", "no answer"},
    {22, "DRIVER_BAD_UNIT", "bad unit address"},
    {23, "DRIVER_UNIT_OFFLINE", "unit off line"},
    {24, "DRIVER_BAD_DATA_TYPE", "value format not supported"},
    {26, "ERROR_NO_UNIT_RECORD", "no free unit record"},
    {30, "DRIVER_ADDRESS_RANGE_ERROR", "address out of range"},
    {32, "DRIVER_BAD_DATA", "the unit refused the request"},
    {34, "ERROR_RECEIVE_HANDLER", "the port refused the receive handler"},
    {36, "DRIVER_CANNOT_WRITE", "the unit refused the write"},
    {4113, "GENERIC_LOWBUFFERS", "no room for the answer"},
};

}  // namespace

const DriverErrorInfo* FindDriverError(int32_t code) {
  for (const DriverErrorInfo& info : kDriverErrors) {
    // Points into the constant table, so it stays valid for the whole run and is not the caller's
    // to free.
    if (info.code == code) return &info;
  }
  return nullptr;
}

const char* DriverErrorName(int32_t code) {
  const DriverErrorInfo* info = FindDriverError(code);
  return info ? info->name : "UNKNOWN";
}

std::string DriverErrorText(int32_t code) {
  const DriverErrorInfo* info = FindDriverError(code);
  return std::to_string(code) + " " + (info ? info->meaning : "unknown code");
}

// Code 23, a unit off line, does not count as a missing answer here; 21 alone does.
bool IsNoAnswer(int32_t code) { return code == 21; }

}  // namespace qvhost
