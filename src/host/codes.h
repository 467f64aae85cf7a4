// Command codes, driver error codes, unit types and exchange states: the one place for each number.
#pragma once
#include <cstdint>

namespace qv {

// Values of a Dcb's cmd. Driver handles 0, 1, 13, 16, 18, 19 and 22 before it looks up a channel;
// the rest need one. A value without a case, such as 6, ends in DRIVER_INVALID_COMMAND once the
// channel is found.
enum Command : int8_t {
  CMD_SET_SERVICE = 0,
  CMD_OPEN_CHANNEL = 1,
  CMD_INIT_CHANNEL = 2,
  CTDRV_INIT_UNIT = 3,
  CTDRV_READ = 4,
  CTDRV_WRITE = 5,
  CMD_CANCEL_UNIT = 7,
  CMD_RUN_RECEIVE = 8,
  CMD_PORT_WORDS = 9,
  CMD_STOP_UNIT = 10,
  CMD_STOP_CHANNEL = 11,
  CMD_CLOSE_CHANNEL = 12,
  CMD_ZERO_BYTE = 13,
  CMD_STATISTICS = 14,
  CMD_SET_TRACE = 15,
  CMD_DRIVER_INFO = 16,
  CTDRV_STATUS_UNIT = 17,
  CMD_NO_CARD = 18,
  CMD_NOTHING_19 = 19,
  CMD_QUEUED_READ = 20,
  CMD_QUEUED_WRITE = 21,
  CMD_NOTHING_22 = 22,
  CMD_ONE_WORD = 30,
};

// Values of driverError. SetReplyFields leaves hostError at 0 for NO_ERROR and turns every other
// code into HOST_ERROR_DRIVER.
enum DriverError : int32_t {
  NO_ERROR = 0,
  DRIVER_MSG_OVERRUN = 5,
  DRIVER_BAD_TRANSMIT = 10,
  DRIVER_INVALID_COMMAND = 15,
  ERROR_TIMER_CREATE = 16,
  ERROR_NO_CHANNEL_SLOT = 17,
  ERROR_BAD_CHANNEL = 18,
  ERROR_NOT_QUEUED = 19,
  DRIVER_TIMEOUT = 21,
  DRIVER_BAD_UNIT = 22,
  DRIVER_UNIT_OFFLINE = 23,
  DRIVER_BAD_DATA_TYPE = 24,
  ERROR_NO_UNIT_RECORD = 26,
  DRIVER_ADDRESS_RANGE_ERROR = 30,
  DRIVER_BAD_DATA = 32,
  ERROR_RECEIVE_HANDLER = 34,
  DRIVER_CANNOT_WRITE = 36,
  GENERIC_LOWBUFFERS = 4113,
};

// Host results written into hostError.
constexpr int16_t HOST_ERROR_DRIVER = 8200;
constexpr int16_t HOST_ERROR_DRAINED = 8194;

// WalkWrite switches on these: selections (16, 32) finish within the walk, their data types (17,
// 33) need a selected unit, and a type without a case, such as UT_INTEGEREVENT, goes to Choose
// with the request's own unit.
enum UnitType : int32_t {
  UT_INTEGEREVENT = 0,
  UT_DIGITALEVENT = 1,
  UT_REALEVENT = 2,
  UT_INTEGERPOLLED = 4,
  UT_DIGITALPOLLED = 5,
  UT_REALPOLLED = 6,
  UT_IPAR = 8,
  UT_ISA = 16,
  UT_ISD = 17,
  UT_RSA = 32,
  UT_RSD = 33,
  UT_IPARLIST = 48,
  UT_RPARLIST = 49,
  UT_MODE = 64,
  UT_SYSMSG = 128,
  UT_SYSMSGD = 129,
  UT_SETP = 256,
  UT_PROGRAM = 512,
  UT_ONLINE = 768,
};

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

// Data types of a Dcb.
enum DataType : int8_t {
  // CMD_PORT_WORDS answers with size 16 for this type and 1 for the others.
  DT_BITS = 0,
  DT_INT16 = 1,
  DT_REAL = 2,
  DT_TEXT = 7,
};

// Address bytes of a Dcb's uaddr.
inline uint8_t AddressByte(uint32_t uaddr, int byte) { return static_cast<uint8_t>(uaddr >> (8 * byte)); }

constexpr int kChannelSlots = 256;
constexpr int kUnitWords = 250;
constexpr int kSysMsgCodes = 32;
constexpr int kSysMsgQueueEntries = 32;
// Section passed with every key by ParamGetString and ParamGetInt.
constexpr const char* kConfigSection = "QUORVANE";

}  // namespace qv
