#include "engine/exchange_state.h"

#include "records/driver_info.h"

namespace qv {

int16_t ResendsFor(uint8_t state) { return state == ORT_EVENTPOLL ? 0 : static_cast<int16_t>(Info().retryCount); }

}  // namespace qv
