// The exchange a channel has on the line: which kind of packet went out last, and so how its
// answer, its time-out and its resends are handled. Only the engine (and the channel life cycle,
// which starts the next tick when the line is idle) names these states; the link is told what it
// needs to know.
#pragma once
#include <cstdint>

namespace qv {

enum TransactionState : uint8_t {
  ORT_IDLE = 0,
  ORT_DCB = 1,
  ORT_EVENTPOLL = 4,
  ORT_GLOBALRTCSET = 5,
  ORT_PDSW = 6,
  ORT_PARREAD = 7,
  ORT_PARWRITE = 8,
  ORT_SETP = 9,
  ORT_PROGRAM = 10,
  ORT_PROGRAMPORT = 11,
  ORT_NORMALISE = 12,
  ORT_CLOCK = 13,
  ORT_EVENTNORMALISE = 14,
};

// How often the packet of an exchange is sent again when its answer does not come: never for an
// event poll (the next poll asks again), else the driver information block's retry count.
int16_t ResendsFor(uint8_t state);

}  // namespace qv
