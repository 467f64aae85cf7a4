// One call of a trace sink, kept: its title, its bytes and the length word as the driver gave it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/driver_abi.h"

namespace qvkit {

// The count in a trace's length word: the bits below QV_TRACE_LENGTH_FLAG.
constexpr uint32_t kTraceLengthMask = QV_TRACE_LENGTH_FLAG - 1;

struct TraceRecord {
  std::string title;
  std::vector<uint8_t> data;
  uint32_t lengthWord;
};

TraceRecord MakeTraceRecord(const char* title, const void* data, uint32_t lengthWord);

}  // namespace qvkit
