// Command codes, driver error codes, unit types and data types as the driver names them.
#pragma once
#include <cstdint>

#include "quorvane/driver_codes.h"

namespace qv {

// The boundary's numbers come from the public lists (quorvane/driver_codes.h), under the names the
// driver has always used.
#define QV_CPP_ENUMERATOR_(code, name, ...) name = code,

enum Command : int8_t { QV_COMMAND_LIST(QV_CPP_ENUMERATOR_) };
enum DriverError : int32_t { QV_DRIVER_ERROR_LIST(QV_CPP_ENUMERATOR_) };

// Host results written into hostError.
constexpr int16_t HOST_ERROR_DRIVER = QV_HOST_ERROR_DRIVER;
constexpr int16_t HOST_ERROR_DRAINED = QV_HOST_ERROR_DRAINED;

enum UnitType : int32_t { QV_UNIT_TYPE_LIST(QV_CPP_ENUMERATOR_) };

// Data types of a Dcb.
enum DataType : int8_t { QV_DATA_TYPE_LIST(QV_CPP_ENUMERATOR_) };

#undef QV_CPP_ENUMERATOR_

// Address bytes of a Dcb's uaddr.
inline uint8_t AddressByte(uint32_t uaddr, int byte) { return static_cast<uint8_t>(uaddr >> (8 * byte)); }

constexpr int kChannelSlots = 256;
constexpr int kUnitWords = 250;
constexpr int kSysMsgCodes = 32;
constexpr int kSysMsgQueueEntries = 32;
// Section passed with every key by ParamGetString and ParamGetInt.
constexpr const char* kConfigSection = "QUORVANE";

}  // namespace qv
