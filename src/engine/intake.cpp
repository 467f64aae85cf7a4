#include "engine/intake.h"

#include <cstdint>

#include "diag/log.h"
#include "diag/trace.h"
#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/line_timing.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "host/reply.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

bool IsValueUnitType(int32_t utype) { return utype >= UT_INTEGEREVENT && utype <= UT_REALPOLLED; }
bool IsEventUnitType(int32_t utype) { return utype >= UT_INTEGEREVENT && utype <= UT_REALEVENT; }

bool IsDataCommand(int8_t cmd) {
  return cmd == CTDRV_READ || cmd == CTDRV_WRITE || cmd == CMD_QUEUED_READ || cmd == CMD_QUEUED_WRITE;
}

// The words a value request touches: one, or two for a real.
int WordsOfValue(const Dcb* dcb) { return dcb->dataType == DT_REAL ? 2 : 1; }

// The cache holds words 0..249. A value read or write that reaches past it (word index 250..255,
// or a real at word 249) names no word of the unit: it is refused here with 30, before it is
// queued, so neither the scheduler nor the conversions ever meet it.
bool OutsideUnitWords(const Dcb* dcb) {
  if (!IsDataCommand(dcb->cmd) || !IsValueUnitType(dcb->utype)) return false;
  return AddressByte(dcb->uaddr, 1) + WordsOfValue(dcb) > kUnitWords;
}

// Every word of the value held, valid and kept current by events.
bool AnsweredFromCache(const Channel& channel, const Unit& unit, const Dcb* dcb) {
  if (channel.ReturnEventVariablesAtOnce == 0 || dcb->cmd != CTDRV_READ || !IsEventUnitType(dcb->utype)) {
    return false;
  }
  const int first = AddressByte(dcb->uaddr, 1);
  for (int word = first; word < first + WordsOfValue(dcb); ++word) {
    if (word >= kUnitWords) return false;
    if ((unit.WordFlags[word] & (WORD_VALID | WORD_EVENT)) != (WORD_VALID | WORD_EVENT)) return false;
  }
  return true;
}

void Refuse(Dcb* dcb, int32_t code) {
  dcb->driverError = code;
  Reply(dcb);
}

void Enqueue(Channel& channel, Dcb* dcb) {
  if (DcbTracesOn(channel)) TraceDcb(TRACE_APPEND_DCB, channel, dcb, 0, "");
  host::QueueAppend(channel.Queue, dcb);
  const int32_t outstanding = channel.Stats.outstandingDcbs + 1;
  channel.Stats.outstandingDcbs = outstanding;
  if (outstanding > channel.Stats.maxOutstandingDcbs) channel.Stats.maxOutstandingDcbs = outstanding;
}

}  // namespace

void CountCacheHit(Channel& channel) {
  const int32_t hits = channel.Stats.cacheHits + 1;
  channel.Stats.cacheHits = hits;
  const int32_t requests = channel.Stats.dcbRequests;
  if (requests == 0) return;
  int64_t rate = int64_t{hits} * 100 / requests + 1;
  if (rate > 100) rate = 100;
  channel.Stats.cacheHitRate = static_cast<int32_t>(rate);
}

void AppendDcb(Channel& channel, Dcb* dcb) {
  LogTrace(&channel, "Enter AppendDcb");
  channel.Stats.dcbRequests = channel.Stats.dcbRequests + 1;
  Unit* unit = UnitAt(channel, dcb->unitIndex);
  if (unit == nullptr || unit->InUse == 0) {
    Refuse(dcb, DRIVER_BAD_UNIT);
  } else if (!SystemPollingOn(channel) || LoadChannelEnabled(channel) == 0) {
    Refuse(dcb, DRIVER_UNIT_OFFLINE);
  } else if (OutsideUnitWords(dcb)) {
    Refuse(dcb, DRIVER_ADDRESS_RANGE_ERROR);
  } else {
    Enqueue(channel, dcb);
    if (AnsweredFromCache(channel, *unit, dcb)) {
      const int32_t code = ValueToHost(channel, dcb);
      CompleteDcb(channel, dcb, code, kCachedLabel);
      CountCacheHit(channel);
    } else {
      NoteRequestQueued(channel);
    }
  }
  LogTrace(&channel, "Exit AppendDcb");
}

}  // namespace qv
