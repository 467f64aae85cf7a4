// The host boundary's vocabulary: the Driver commands, the driver's error codes with their names and
// meanings, the results a host reads in hostError, the unit types, the data types and the InitUnit
// parameter block. Plain C, for every host (the native runtime, the test hosts, the Windows stub)
// and the tools; the driver's own enums and name tables are made from the lists below, so a code has
// this one home.
#ifndef QUORVANE_DRIVER_CODES_H
#define QUORVANE_DRIVER_CODES_H

#include "quorvane/driver_abi.h"

// The Driver commands that have a name: X(code, NAME). Every other code is refused with
// DRIVER_INVALID_COMMAND (15) on an open channel.
#define QV_COMMAND_LIST(X) \
  X(0, CMD_SET_SERVICE)    \
  X(1, CMD_OPEN_CHANNEL)   \
  X(2, CMD_INIT_CHANNEL)   \
  X(3, CTDRV_INIT_UNIT)    \
  X(4, CTDRV_READ)         \
  X(5, CTDRV_WRITE)        \
  X(7, CMD_CANCEL_UNIT)    \
  X(8, CMD_RUN_RECEIVE)    \
  X(9, CMD_PORT_WORDS)     \
  X(10, CMD_STOP_UNIT)     \
  X(11, CMD_STOP_CHANNEL)  \
  X(12, CMD_CLOSE_CHANNEL) \
  X(13, CMD_ZERO_BYTE)     \
  X(14, CMD_STATISTICS)    \
  X(15, CMD_SET_TRACE)     \
  X(16, CMD_DRIVER_INFO)   \
  X(17, CTDRV_STATUS_UNIT) \
  X(18, CMD_NO_CARD)       \
  X(19, CMD_NOTHING_19)    \
  X(20, CMD_QUEUED_READ)   \
  X(21, CMD_QUEUED_WRITE)  \
  X(22, CMD_NOTHING_22)    \
  X(30, CMD_ONE_WORD)

// The driver's error codes (driverError): X(code, NAME, named by the host, "meaning"). The names
// marked 1 are the host's own, and the driver's traces print them; the others are the driver's own
// numbers, which its traces print in hexadecimal. A status that the host's port operations return
// is passed on unchanged as a driver error, so a host may see codes outside this list.
#define QV_DRIVER_ERROR_LIST(X)                                           \
  X(0, NO_ERROR, 1, "done")                                               \
  X(5, DRIVER_MSG_OVERRUN, 1, "receive buffer overflow")                  \
  X(10, DRIVER_BAD_TRANSMIT, 1, "the port did not take the whole packet") \
  X(15, DRIVER_INVALID_COMMAND, 1, "request not supported")               \
  X(16, ERROR_TIMER_CREATE, 0, "a channel timer could not be created")    \
  X(17, ERROR_NO_CHANNEL_SLOT, 0, "every channel slot is taken")          \
  X(18, ERROR_BAD_CHANNEL, 0, "channel not open")                         \
  X(19, ERROR_NOT_QUEUED, 0, "the request was not queued")                \
  X(21, DRIVER_TIMEOUT, 1, "no answer")                                   \
  X(22, DRIVER_BAD_UNIT, 1, "bad unit address")                           \
  X(23, DRIVER_UNIT_OFFLINE, 1, "unit off line")                          \
  X(24, DRIVER_BAD_DATA_TYPE, 1, "value format not supported")            \
  X(26, ERROR_NO_UNIT_RECORD, 0, "no free unit record")                   \
  X(30, DRIVER_ADDRESS_RANGE_ERROR, 1, "address out of range")            \
  X(32, DRIVER_BAD_DATA, 1, "the unit refused the request")               \
  X(34, ERROR_RECEIVE_HANDLER, 0, "the port refused the receive handler") \
  X(36, DRIVER_CANNOT_WRITE, 1, "the unit refused the write")             \
  X(4113, GENERIC_LOWBUFFERS, 1, "no room for the answer")

// The unit types (utype): X(code, NAME).
#define QV_UNIT_TYPE_LIST(X) \
  X(0, UT_INTEGEREVENT)      \
  X(1, UT_DIGITALEVENT)      \
  X(2, UT_REALEVENT)         \
  X(4, UT_INTEGERPOLLED)     \
  X(5, UT_DIGITALPOLLED)     \
  X(6, UT_REALPOLLED)        \
  X(8, UT_IPAR)              \
  X(16, UT_ISA)              \
  X(17, UT_ISD)              \
  X(32, UT_RSA)              \
  X(33, UT_RSD)              \
  X(48, UT_IPARLIST)         \
  X(49, UT_RPARLIST)         \
  X(64, UT_MODE)             \
  X(128, UT_SYSMSG)          \
  X(129, UT_SYSMSGD)         \
  X(256, UT_SETP)            \
  X(512, UT_PROGRAM)         \
  X(768, UT_ONLINE)

// The formats of the values at a Dcb's buf (dataType): X(code, NAME).
#define QV_DATA_TYPE_LIST(X) \
  X(0, DT_BITS)              \
  X(1, DT_INT16)             \
  X(2, DT_REAL)              \
  X(7, DT_TEXT)

#define QV_ENUMERATOR_(code, name, ...) QV_##name = code,

enum QvCommand { QV_COMMAND_LIST(QV_ENUMERATOR_) };
enum QvDriverError { QV_DRIVER_ERROR_LIST(QV_ENUMERATOR_) };
enum QvUnitType { QV_UNIT_TYPE_LIST(QV_ENUMERATOR_) };
enum QvDataType { QV_DATA_TYPE_LIST(QV_ENUMERATOR_) };

// What the driver writes into hostError: 0 for success, QV_HOST_ERROR_DRIVER for every driver error,
// QV_HOST_ERROR_DRAINED for a Dcb that StopChannel took out of the queue, QV_HOST_ERROR_NO_CARD
// after command 18.
#define QV_HOST_ERROR_DRIVER 8200
#define QV_HOST_ERROR_DRAINED 8194
#define QV_HOST_ERROR_NO_CARD 1

#pragma pack(push, 1)

// The block an InitUnit Dcb's buf points to: the driver reads only the pointer to the unit's address
// text ("1" to "254", or "system").
typedef struct QvInitUnitBlock {
  uint8_t hostOwn[14];
  const char* addressText;
} QvInitUnitBlock;

#pragma pack(pop)

#ifdef __cplusplus
QV_OFFSET_CHECK(QvInitUnitBlock, addressText, 14);
QV_SIZE_CHECK(QvInitUnitBlock, 14 + sizeof(void*));
#endif

#endif
