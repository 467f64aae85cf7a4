// Program buffers whose content cannot be split into entries: the driver writes none of them, so a
// test arranges each by hand, and every reader of the buffer must drop it unread.
#pragma once
#include <cstdint>

namespace qvtest {

struct MalformedProgramBuffer {
  const char* what;
  const char* bytes;  // hex, as FromHex reads it
  int16_t used;       // the buffer's fill count
};

inline constexpr MalformedProgramBuffer kMalformedProgramBuffers[] = {
    {"length byte 0", "00 01 02 03 04 05", 6},
    {"entry longer than the bytes held", "08 01 02 03 04 05", 6},
    {"negative count", "06 01 02 03 04 05", -3},
    {"count past the buffer", "06 01 02 03 04 05", 600},
};

}  // namespace qvtest
