#include "host/reply.h"

#include "host/codes.h"
#include "host/host_ops.h"

namespace qv {
namespace {

// Error translation: pairs of (driver code, host error) ended by code -1. The driver keeps none,
// so every non-zero code becomes the generic driver error.
struct ErrorTranslation {
  int32_t driverCode;
  int16_t hostError;
};
constexpr ErrorTranslation kErrorTranslation[] = {{-1, 0}};

int16_t TranslateError(int32_t code) {
  for (const ErrorTranslation* entry = kErrorTranslation; entry->driverCode != -1; ++entry) {
    if (entry->driverCode == code && entry->hostError != 0) return entry->hostError;
  }
  return HOST_ERROR_DRIVER;
}

}  // namespace

void SetReplyFields(Dcb* dcb) {
  dcb->hostError = 0;
  dcb->hostErrorExtra = 0;
  if (dcb->driverError != 0) {
    dcb->hostError = TranslateError(dcb->driverError);
    host::ReportUnknownError(dcb);
  }
  dcb->timeStamp = host::TimeSince(dcb->timeStamp);
  dcb->pending = 0;
}

int32_t Reply(Dcb* dcb) {
  SetReplyFields(dcb);
  QvDcbCompletion completion = dcb->completion;
  return completion ? completion(dcb) : 0;
}

}  // namespace qv
