/*
 * Copies a trace call's title and bytes into a record that outlives the call.
 */
#include "trace_record.h"

namespace qvkit {

TraceRecord MakeTraceRecord(const char* title, const void* data, uint32_t lengthWord) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Null data counts as 0 bytes, whatever the length word says.
  const size_t count = bytes ? lengthWord & kTraceLengthMask : 0;
  return TraceRecord{title ? title : "", std::vector<uint8_t>(bytes, bytes + count), lengthWord};
}

}  // namespace qvkit
