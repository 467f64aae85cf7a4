// The queue walk for writes (command 5): selections and modes are done at once, set points and
// program packets find their unit, everything else is chosen for the line.
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/host_buffer.h"
#include "engine/program_text.h"
#include "engine/selection.h"
#include "engine/walk_tick.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "records/channel.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

constexpr const char* kOfflineLabel = "RequestTimer/CTDRV_WRITE/Offline";
constexpr const char* kSelectionLabel = "RequestTimer/CTDRV_WRITE/UT_ISA/UT_RSA";
constexpr const char* kSelectedDataLabel = "RequestTimer/CTDRV_WRITE/UT_ISD/UT_RSD";
constexpr const char* kModeLabel = "RequestTimer/CTDRV_WRITE/UT_MODE";
constexpr const char* kSysMsgLabel = "RequestTimer/CTDRV_WRITE/UT_SYSMSG";
constexpr const char* kSysMsgFlagLabel = "RequestTimer/CTDRV_WRITE/UT_SYSMSGD";
constexpr const char* kOnlineLabel = "RequestTimer/CTDRV_WRITE/UT_ONLINE";
constexpr const char* kSetPointNotSystemLabel = "RequestTimer/CTDRV_WRITE/UT_SETP/1";
constexpr const char* kSetPointNoneLabel = "RequestTimer/CTDRV_WRITE/UT_SETP/2";
constexpr const char* kSetPointNoUnitLabel = "RequestTimer/CTDRV_WRITE/UT_SETP/3";
constexpr const char* kProgramLabel = "RequestTimer/CTDRV_WRITE/UT_PROGRAM";
constexpr const char* kProgramNoUnitLabel = "RequestTimer/CTDRV_WRITE/UT_PROGRAM/1";
constexpr const char* kProgramCountLabel = "RequestTimer/CTDRV_WRITE/UT_PROGRAM/2";
constexpr const char* kProgramShortLabel = "RequestTimer/CTDRV_WRITE/UT_PROGRAM/3";

void WriteSelection(Tick& tick, Dcb* dcb) {
  const bool selected =
      qv::WriteSelection(tick.channel, dcb->utype, static_cast<const char*>(dcb->buf), HostTextLength(dcb));
  CompleteDcb(tick.channel, dcb, selected ? NO_ERROR : DRIVER_ADDRESS_RANGE_ERROR, kSelectionLabel);
}

void WriteSelectedData(Tick& tick, Dcb* dcb, const Unit& own) {
  if (tick.chosen != nullptr) return;
  Unit* selected = SelectedUnit(tick.channel, dcb->utype);
  if (own.UnitAddress != kSystemUnitAddress) {
    CompleteDcb(tick.channel, dcb, DRIVER_INVALID_COMMAND, kSelectedDataLabel);
  } else if (selected != nullptr) {
    Choose(tick, dcb, selected);
  } else {
    CompleteDcb(tick.channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kSelectedDataLabel);
  }
}

// Non-zero host value: the unit is disabled and off line. Zero: a disabled unit is enabled again.
void WriteMode(Tick& tick, Dcb* dcb) {
  Unit* unit = AddressedUnit(tick, dcb, 1, kModeLabel);
  if (unit == nullptr) return;
  if (HostByte(dcb, 0) != 0 || HostByte(dcb, 1) != 0) {
    unit->Mode = MODE_DISABLED;
    unit->OnLine = 0;
  } else if (unit->Mode == MODE_DISABLED) {
    unit->Mode = MODE_ENABLED_AGAIN;
  }
  CompleteDcb(tick.channel, dcb, NO_ERROR, kModeLabel);
}

// Host value 0 means the unit that took the last parameter write, once SetPDelayTime has passed.
// SetPointUnit is left to the set-point encoding: should an event poll take this tick, the
// request must still find its unit on the next one.
void WriteSetPoint(Tick& tick, Dcb* dcb, const Unit& own) {
  if (tick.chosen != nullptr) return;
  Channel& channel = tick.channel;
  uint8_t address = HostByte(dcb, 0);
  if (own.UnitAddress != kSystemUnitAddress) {
    CompleteDcb(channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kSetPointNotSystemLabel);
    return;
  }
  if (address == 0) {
    if (channel.SetPDelayTime > 0 && host::TimeSince(channel.ParamWriteTime) < channel.SetPDelayTime) return;
    address = channel.SetPointUnit;
    if (address == 0) {
      CompleteDcb(channel, dcb, NO_ERROR, kSetPointNoneLabel);
      return;
    }
  }
  Unit* unit = FindUnitByAddress(channel, address);
  if (unit == nullptr) {
    CompleteDcb(channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kSetPointNoUnitLabel);
    return;
  }
  Choose(tick, dcb, unit);
}

// A program text goes to the unit it names once it holds the data bytes it counts; a count no type
// byte codes is refused when its packet is built.
void WriteProgram(Tick& tick, Dcb* dcb, const Unit& own) {
  if (tick.chosen != nullptr) return;
  Channel& channel = tick.channel;
  if (own.UnitAddress != kSystemUnitAddress) {
    CompleteDcb(channel, dcb, DRIVER_INVALID_COMMAND, kProgramLabel);
    return;
  }
  const ProgramText program = ReadProgramText(static_cast<const char*>(dcb->buf), HostTextLength(dcb));
  if (program.status == ProgramTextStatus::Short) {
    CompleteDcb(channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kProgramShortLabel);
    return;
  }
  if (program.status == ProgramTextStatus::CountPastText) {
    CompleteDcb(channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kProgramCountLabel);
    return;
  }
  Unit* unit = FindUnitByAddress(channel, program.address);
  if (unit == nullptr) {
    CompleteDcb(channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kProgramNoUnitLabel);
    return;
  }
  Choose(tick, dcb, unit);
}

}  // namespace

void WalkWrite(Tick& tick, Dcb* dcb, Unit& own) {
  if (CompletedOffLine(tick, dcb, own, kOfflineLabel)) return;
  Channel& channel = tick.channel;
  switch (dcb->utype) {
    case UT_ISA:
    case UT_RSA:
      WriteSelection(tick, dcb);
      return;
    case UT_ISD:
    case UT_RSD:
      WriteSelectedData(tick, dcb, own);
      return;
    case UT_MODE:
      WriteMode(tick, dcb);
      return;
    case UT_SYSMSG:
      CompleteDcb(channel, dcb, DRIVER_INVALID_COMMAND, kSysMsgLabel);
      return;
    case UT_SYSMSGD:
      CompleteDcb(channel, dcb, DRIVER_INVALID_COMMAND, kSysMsgFlagLabel);
      return;
    case UT_ONLINE:
      CompleteDcb(channel, dcb, DRIVER_INVALID_COMMAND, kOnlineLabel);
      return;
    case UT_SETP:
      WriteSetPoint(tick, dcb, own);
      return;
    case UT_PROGRAM:
      WriteProgram(tick, dcb, own);
      return;
    default:
      Choose(tick, dcb, &own);
      return;
  }
}

}  // namespace qv
