// The summary of a packet the driver hands to the host's trace sink, from the trace's title (which
// tells a request from an answer) and its bytes (raw, or as hex text when the driver shows traces in
// hex). The sink is not told the channel: one request is remembered for all channels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "capture/zmrp_decode.h"

namespace qvcap {

class TraceSummaries {
 public:
  // "" for a trace that is not a packet the driver sent or took (Dcb traces, thrown bytes).
  std::string Describe(const char* title, const uint8_t* data, size_t length);

 private:
  Decoder decoder_;
};

// What a trace sink is handed to end a packet's trace line with its summary: a TraceSummaries of its
// own behind a function of the trace's title and bytes (the host runtime's SetTraceOutput takes one).
std::function<std::string(const char* title, const uint8_t* data, size_t length)> TraceDescriber();

}  // namespace qvcap
