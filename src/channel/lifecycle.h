// Channel opening, configuration and the channel and unit life cycle handlers.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// firstOpen runs when this is the first channel open in the process.
void OpenChannel(Dcb* dcb, void (*firstOpen)());
void InitChannel(Channel& channel, Dcb* dcb);
void InitUnit(Channel& channel, Dcb* dcb);
void CancelUnit(Channel& channel, Dcb* dcb);
void StopUnit(Channel& channel, Dcb* dcb);
void StopChannel(Channel& channel, Dcb* dcb);
// lastClose runs when the last channel of the process closes, before the reply.
void CloseChannel(Channel& channel, Dcb* dcb, void (*lastClose)());
void QV_CALL PortReceiveHandler(int32_t channel);

// Reads the channel's configuration keys (table order) into the record.
void ReadChannelConfiguration(Channel& channel);
// Reads the RequestGap, IdlePollPeriod and ResponseTimeout keys into the channel and raises its poll
// floor to the idle wait they give and a second more.
void ReadLineTiming(Channel& channel);
// Parses a "GlobalRTCSet" text into RtcMinutes and RtcIntervalMode.
void ParseGlobalRtcSet(const char* text, int16_t& minutes, int16_t& intervalMode);

}  // namespace qv
