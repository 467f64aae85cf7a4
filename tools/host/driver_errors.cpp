/*
 * Looks driver error codes up in a table built from the driver's own list, with a fallback text
 * for codes it lacks.
 */
#include "driver_errors.h"

#include <iterator>

#include "quorvane/driver_codes.h"

namespace qvhost {
namespace {

// The macro keeps code, name and meaning and drops hostNamed, so a code added to
// QV_DRIVER_ERROR_LIST appears here by itself.
constexpr DriverErrorInfo kDriverErrors[] = {
#define QV_ERROR_INFO_(code, name, hostNamed, meaning) {code, #name, meaning},
    QV_DRIVER_ERROR_LIST(QV_ERROR_INFO_)
#undef QV_ERROR_INFO_
};

}  // namespace

const DriverErrorInfo* FindDriverError(int32_t code) {
  for (const DriverErrorInfo& info : kDriverErrors) {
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

bool IsNoAnswer(int32_t code) { return code == QV_DRIVER_TIMEOUT; }

}  // namespace qvhost
