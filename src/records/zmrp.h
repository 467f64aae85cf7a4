// The line's vocabulary: command codes, packet kinds and sizes, which requests are which, and the
// few rules on the shared records that several layers apply. One place for each.
#pragma once
#include <cstdint>

#include "host/codes.h"
#include "records/channel.h"

namespace qv {

// Command codes: the low seven bits of a request's control byte; the top bit is the toggle.
constexpr uint8_t CODE_NORMALISE = 0x03;
constexpr uint8_t CODE_STATUS = 0x05;
constexpr uint8_t CODE_CLOCK = 0x0D;
constexpr uint8_t CODE_WRITE = 0x0F;
constexpr uint8_t CODE_READ = 0x17;
constexpr uint8_t CODE_WRITE_ALTERNATE = 0x23;  // the other write-family code of program packets
constexpr uint8_t TOGGLE_BIT = 0x80;
constexpr uint8_t CODE_BITS = 0x7F;

// The codes the traces show as writes.
constexpr bool IsWriteCommand(uint8_t code) {
  return code == 1 || code == CODE_NORMALISE || code == 9 || code == CODE_CLOCK || code == CODE_WRITE ||
         code == CODE_WRITE_ALTERNATE;
}

// Data byte 1 of parameter, set-point and event-queue normalise packets and their answers.
constexpr uint8_t KIND_INTEGER_PARAMS = 0xFD;
constexpr uint8_t KIND_REAL_PARAMS = 0xFC;
constexpr uint8_t KIND_SET_POINT = 0xFB;
constexpr uint8_t KIND_EVENT_QUEUE = 0xFA;

// Parameters carried by one packet of a transfer, and the bytes in front of them: 00, kind, set
// id 1, set id 2, first, count.
constexpr int kParamsPerBlock = 21;
constexpr int kParamHeaderBytes = 6;

// The system unit: the record bound to address 0, which no device answers for.
constexpr uint8_t kSystemUnitAddress = 0;
constexpr uint8_t kBroadcastAddress = 255;

// The six value types: event-driven and polled integers, digitals and reals.
constexpr bool IsValueType(int32_t utype) {
  return (utype >= UT_INTEGEREVENT && utype <= UT_REALEVENT) || (utype >= UT_INTEGERPOLLED && utype <= UT_REALPOLLED);
}
// The types that go through a parameter transfer.
constexpr bool IsParameterType(int32_t utype) {
  return utype == UT_IPAR || utype == UT_ISD || utype == UT_RSD || utype == UT_IPARLIST || utype == UT_RPARLIST;
}
// UT_ISD and UT_RSD: one parameter of the selection UT_ISA or UT_RSA made.
constexpr bool IsSingleParameter(int32_t utype) { return utype == UT_ISD || utype == UT_RSD; }
// The parameter kind a parameter request asks for.
constexpr uint8_t ParameterKind(int32_t utype) {
  return (utype == UT_RSD || utype == UT_RPARLIST) ? KIND_REAL_PARAMS : KIND_INTEGER_PARAMS;
}

// The line is polled, and the channel counts as on line, unless the AllowSystemPollDisable key lets
// a channel whose system unit is not bound switch that off.
inline bool SystemPollingOn(const Channel& channel) {
  return channel.AllowSystemPollDisable == 0 || channel.SystemUnitActive != 0;
}

// Completion labels that more than one step writes.
constexpr const char* kInitLabel = "RequestTimer/CTDRV_STATUS_UNIT/CTDRV_INIT_UNIT";
constexpr const char* kOtherLabel = "RequestTimer/ALLOTHER";
constexpr const char* kInvalidCommandLabel = "RequestTimer/INVALID_COMMAND";
constexpr const char* kCachedLabel = "RequestTimer/CTDRV_READ/Cached";

}  // namespace qv
