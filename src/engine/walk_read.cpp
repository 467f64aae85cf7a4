// The queue walk for reads (command 4): cached words, selections, modes, system messages, program
// answers and the on-line count are answered at once; stale words and parameters are chosen.
#include "engine/cache.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/host_buffer.h"
#include "engine/intake.h"
#include "engine/program_buffer.h"
#include "engine/selection.h"
#include "engine/walk_tick.h"
#include "host/codes.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/locks.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

constexpr const char* kOfflineLabel = "RequestTimer/CTDRV_READ/Offline";
constexpr const char* kIsaLabel = "RequestTimer/CTDRV_READ/UT_ISA";
constexpr const char* kRsaLabel = "RequestTimer/CTDRV_READ/UT_RSA";
constexpr const char* kSelectedDataLabel = "RequestTimer/CTDRV_READ/UT_ISD/UT_RSD";
constexpr const char* kModeLabel = "RequestTimer/CTDRV_READ/UT_MODE";
constexpr const char* kSysMsgLabel = "RequestTimer/CTDRV_READ/UT_SYSMSG";
constexpr const char* kSysMsgFlagLabel = "RequestTimer/CTDRV_READ/UT_SYSMSGD";
constexpr const char* kSysMsgFlagCodeLabel = "RequestTimer/CTDRV_READ/UT_SYSMSGD/1";
constexpr const char* kSysMsgFlagUnitLabel = "RequestTimer/CTDRV_READ/UT_SYSMSGD/2";
constexpr const char* kSetPointLabel = "RequestTimer/CTDRV_READ/UT_SETP";
constexpr const char* kProgramLabel = "RequestTimer/CTDRV_READ/UT_PROGRAM";
constexpr const char* kOnlineLabel = "RequestTimer/CTDRV_READ/UT_ONLINE";

// A binary answer that does not fit the host buffer is refused, as a value conversion refuses it.
constexpr int32_t kNoRoomCode = DRIVER_BAD_DATA_TYPE;

int WordIndex(const Dcb* dcb) { return AddressByte(dcb->uaddr, 1); }

// The bound matters for a real at the last word: the caller then passes word + 1 equal to
// kUnitWords, and the mark is dropped instead of landing past WordFlags. The OR keeps the word's
// other flag bits.
void MarkEventDriven(Unit& unit, int word) {
  if (word >= 0 && word < kUnitWords) unit.WordFlags[word] = static_cast<uint8_t>(unit.WordFlags[word] | WORD_EVENT);
}

// A real takes words w and w + 1: it is fresh only when both are.
bool ValueIsFresh(const Channel& channel, const Unit& unit, const Dcb* dcb) {
  const int word = WordIndex(dcb);
  if (!WordIsFresh(channel, unit, word)) return false;
  // With word 10 fresh and word 11 stale, a real at 10 counts as stale and both words are asked
  // for again.
  return dcb->dataType != DT_REAL || WordIsFresh(channel, unit, word + 1);
}

// A stale value needs the line. If another request already has this tick, Choose changes nothing
// and this one stays queued for a later walk. Fresh values need no line, so several can be
// answered in one tick.
void ReadValue(Tick& tick, Dcb* dcb, Unit& own) {
  if (!ValueIsFresh(tick.channel, own, dcb)) {
    Choose(tick, dcb, &own);
    return;
  }
  const int16_t code = ValueToHost(tick.channel, dcb);
  CompleteDcb(tick.channel, dcb, code, kCachedLabel);
  CountCacheHit(tick.channel);
}

void ReadSelection(Tick& tick, Dcb* dcb, const char* label) {
  char text[kSelectionTextSize];
  FormatSelection(tick.channel, dcb->utype, text, sizeof text);
  WriteHostText(dcb, text);
  CompleteDcb(tick.channel, dcb, NO_ERROR, label);
}

void ReadSelectedData(Tick& tick, Dcb* dcb, const Unit& own) {
  // Once the tick is taken, the request waits untouched, even if it would be refused, so selection
  // and on-line state are judged in a tick that can still send it.
  if (tick.chosen != nullptr) return;
  Unit* selected = SelectedUnit(tick.channel, dcb->utype);
  if (own.UnitAddress != kSystemUnitAddress) {
    CompleteDcb(tick.channel, dcb, DRIVER_INVALID_COMMAND, kSelectedDataLabel);
  } else if (selected == nullptr) {
    CompleteDcb(tick.channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kSelectedDataLabel);
  } else if (selected->OnLine == 0) {
    CompleteDcb(tick.channel, dcb, DRIVER_UNIT_OFFLINE, kSelectedDataLabel);
  } else {
    // The request belongs to the system unit, but the target is the selected one. RunTick records
    // that target as the outstanding unit unless the encoder names another.
    Choose(tick, dcb, selected);
  }
}

void ReadMode(Tick& tick, Dcb* dcb) {
  const Unit* unit = AddressedUnit(tick, dcb, 1, kModeLabel);
  // AddressedUnit has already completed the request with a range error, so dcb must not be
  // completed again here.
  if (unit == nullptr) return;
  // Low byte first: mode 3 is handed over as 03 00.
  const uint8_t bytes[2] = {unit->Mode, 0};
  CompleteDcb(tick.channel, dcb, WriteHostBytes(dcb, bytes, 2) ? NO_ERROR : kNoRoomCode, kModeLabel);
}

// Hands the oldest queued message to the host, first stored byte last; an empty queue reads as
// four zero bytes. A message is taken off the queue only once the host buffer holds it.
void ReadSysMsg(Tick& tick, Dcb* dcb) {
  Unit* unit = AddressedUnit(tick, dcb, 1, kSysMsgLabel);
  if (unit == nullptr) return;
  int count = unit->SysMsgCount;
  // Bounds the shift below to the stored entries; the count written back is then in range too.
  if (count > kSysMsgQueueEntries) count = kSysMsgQueueEntries;
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (count > 0) {
    // Stored bytes 1, 2, 3, 4 reach the host as 4, 3, 2, 1.
    for (int i = 0; i < 4; ++i) bytes[i] = unit->SysMsgQueue[0][3 - i];
  }
  if (!WriteHostBytes(dcb, bytes, 4)) {
    CompleteDcb(tick.channel, dcb, kNoRoomCode, kSysMsgLabel);
    return;
  }
  if (count > 0) {
    // Entry 0 is the oldest, so the rest move down one place: with a count of 3, entries 1 and 2
    // become 0 and 1 and the count becomes 2.
    for (int entry = 1; entry < count; ++entry) {
      for (int i = 0; i < 4; ++i) unit->SysMsgQueue[entry - 1][i] = unit->SysMsgQueue[entry][i];
    }
    unit->SysMsgCount = static_cast<int16_t>(count - 1);
  }
  CompleteDcb(tick.channel, dcb, NO_ERROR, kSysMsgLabel);
}

// Address byte 1 is the message code and byte 2 the unit address. The code is checked first
// because it indexes SysMsgState.
void ReadSysMsgFlag(Tick& tick, Dcb* dcb) {
  const unsigned code = AddressByte(dcb->uaddr, 1);
  if (code >= static_cast<unsigned>(kSysMsgCodes)) {
    CompleteDcb(tick.channel, dcb, DRIVER_ADDRESS_RANGE_ERROR, kSysMsgFlagCodeLabel);
    return;
  }
  Unit* unit = AddressedUnit(tick, dcb, 2, kSysMsgFlagUnitLabel);
  if (unit == nullptr) return;
  // State 2, already read, still counts as raised until AgeAcknowledgedMessages clears it. With a
  // hold of 3 that happens on the third SysMsgCleanTimer run.
  const bool raised = unit->SysMsgState[code] != 0;
  const uint8_t bytes[2] = {static_cast<uint8_t>(raised ? 0xFF : 0), static_cast<uint8_t>(raised ? 0xFF : 0)};
  if (!WriteHostBytes(dcb, bytes, 2)) {
    CompleteDcb(tick.channel, dcb, kNoRoomCode, kSysMsgFlagLabel);
    return;
  }
  // Set only after the host buffer took the flag, so a refused read does not start the countdown.
  if (raised) unit->SysMsgState[code] = 2;  // read: the hold countdown may run
  CompleteDcb(tick.channel, dcb, NO_ERROR, kSysMsgFlagLabel);
}

// Takes the oldest program answer as three digits per byte, its length byte first; none reads as an
// empty text.
void ReadProgram(Tick& tick, Dcb* dcb, const Unit& own) {
  if (own.UnitAddress != kSystemUnitAddress) {
    CompleteDcb(tick.channel, dcb, DRIVER_INVALID_COMMAND, kProgramLabel);
    return;
  }
  Channel& channel = tick.channel;
  {
    platform::Guard<platform::RecursiveLock> hold(ProgramLock());
    char text[kProgramEntryTextSize];
    if (TakeProgramAnswerText(channel, text) == 0) text[0] = '\0';
    WriteHostText(dcb, text);
  }
  CompleteDcb(channel, dcb, NO_ERROR, kProgramLabel);
}

void ReadOnlineCount(Tick& tick, Dcb* dcb, const Unit& own) {
  if (own.UnitAddress != kSystemUnitAddress) {
    CompleteDcb(tick.channel, dcb, DRIVER_INVALID_COMMAND, kOnlineLabel);
    return;
  }
  unsigned count = 0;
  for (int index = 0; index < tick.channel.UnitCount; ++index) {
    const Unit* unit = UnitAt(tick.channel, index);
    // Freed slots and the system unit, which has no device behind it, are left out of the count.
    if (unit != nullptr && unit->InUse != 0 && unit->OnLine != 0 && unit->UnitAddress != kSystemUnitAddress) ++count;
  }
  // Low byte first: a count of 300 is handed over as 2C 01.
  const uint8_t bytes[2] = {static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
  CompleteDcb(tick.channel, dcb, WriteHostBytes(dcb, bytes, 2) ? NO_ERROR : kNoRoomCode, kOnlineLabel);
}

}  // namespace

void WalkRead(Tick& tick, Dcb* dcb, Unit& own) {
  if (CompletedOffLine(tick, dcb, own, kOfflineLabel)) return;
  Channel& channel = tick.channel;
  switch (dcb->utype) {
    case UT_INTEGEREVENT:
    case UT_DIGITALEVENT:
    case UT_REALEVENT:
      if (channel.ForceAllPolled == 0) {
        MarkEventDriven(own, WordIndex(dcb));
        if (dcb->dataType == DT_REAL) MarkEventDriven(own, WordIndex(dcb) + 1);
      }
      ReadValue(tick, dcb, own);
      return;
    case UT_INTEGERPOLLED:
    case UT_DIGITALPOLLED:
    case UT_REALPOLLED:
      ReadValue(tick, dcb, own);
      return;
    case UT_IPAR:
    case UT_IPARLIST:
    case UT_RPARLIST:
      Choose(tick, dcb, &own);
      return;
    case UT_ISA:
      ReadSelection(tick, dcb, kIsaLabel);
      return;
    case UT_RSA:
      ReadSelection(tick, dcb, kRsaLabel);
      return;
    case UT_ISD:
    case UT_RSD:
      ReadSelectedData(tick, dcb, own);
      return;
    case UT_MODE:
      ReadMode(tick, dcb);
      return;
    case UT_SYSMSG:
      ReadSysMsg(tick, dcb);
      return;
    case UT_SYSMSGD:
      ReadSysMsgFlag(tick, dcb);
      return;
    case UT_SETP:
      CompleteDcb(channel, dcb, DRIVER_INVALID_COMMAND, kSetPointLabel);
      return;
    case UT_PROGRAM:
      ReadProgram(tick, dcb, own);
      return;
    case UT_ONLINE:
      ReadOnlineCount(tick, dcb, own);
      return;
    default:
      // No read serves this unit type: answer it rather than leave it queued for good.
      CompleteDcb(channel, dcb, DRIVER_INVALID_COMMAND, kOtherLabel);
      return;
  }
}

}  // namespace qv
