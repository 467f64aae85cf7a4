#include "dcb_queue.h"
#include "quorvane/driver_codes.h"

#include <cstdint>
#include <cstring>

namespace qvkit {
namespace {

constexpr uint32_t kQueuedMarker = 0x51554555;

struct QueueObject {
  Dcb* head;
  Dcb* tail;
};
static_assert(sizeof(QueueObject) <= QV_QUEUE_OBJECT_SIZE);
static_assert(sizeof(Dcb*) + sizeof(uint32_t) <= sizeof(Dcb::hostOwn));

Dcb* NextOf(const Dcb* dcb) {
  Dcb* next;
  std::memcpy(&next, dcb->hostOwn, sizeof next);
  return next;
}
void SetNext(Dcb* dcb, Dcb* next) { std::memcpy(dcb->hostOwn, &next, sizeof next); }
uint32_t MarkerOf(const Dcb* dcb) {
  uint32_t marker;
  std::memcpy(&marker, dcb->hostOwn + sizeof(Dcb*), sizeof marker);
  return marker;
}
void SetMarker(Dcb* dcb, uint32_t marker) { std::memcpy(dcb->hostOwn + sizeof(Dcb*), &marker, sizeof marker); }
QueueObject Load(void* queue) {
  QueueObject q;
  std::memcpy(&q, queue, sizeof q);
  return q;
}
void Store(void* queue, const QueueObject& q) { std::memcpy(queue, &q, sizeof q); }

constexpr int8_t kReadCommand = QV_CTDRV_READ;
constexpr int8_t kWriteCommand = QV_CTDRV_WRITE;
// Parameter unit types (a block, a list of integers or reals, the selected integer or real): their
// reads and writes run over several exchanges.
constexpr int32_t kParameterTypes[] = {QV_UT_IPAR, QV_UT_ISD, QV_UT_RSD, QV_UT_IPARLIST, QV_UT_RPARLIST};

bool IsParameterType(int32_t utype) {
  for (int32_t parameter : kParameterTypes) {
    if (utype == parameter) return true;
  }
  return false;
}

// A read that is not of parameters.
bool IsReadOfWords(const Dcb* dcb) { return dcb->cmd == kReadCommand && !IsParameterType(dcb->utype); }

}  // namespace

void DcbQueueAppend(void* queue, Dcb* dcb) {
  QueueObject q = Load(queue);
  SetNext(dcb, nullptr);
  SetMarker(dcb, kQueuedMarker);
  if (q.tail) {
    SetNext(q.tail, dcb);
  } else {
    q.head = dcb;
  }
  q.tail = dcb;
  Store(queue, q);
}

void DcbQueueAppendWriteFirst(void* queue, Dcb* dcb) {
  if (dcb->cmd != kWriteCommand) return DcbQueueAppend(queue, dcb);
  QueueObject q = Load(queue);
  // The last request that the write may not pass; it goes right after it. Of the parameter reads
  // only the first can have its transfer under way (the driver serves the queue from the front): a
  // parameter write would start a transfer of its own there, a write of words only waits beside it.
  const bool parameterWrite = IsParameterType(dcb->utype);
  Dcb* after = nullptr;
  bool parameterReadSeen = false;
  for (Dcb* item = q.head; item; item = NextOf(item)) {
    if (IsReadOfWords(item)) continue;
    const bool parameterRead = item->cmd == kReadCommand;
    const bool passable = parameterRead && (parameterReadSeen || !parameterWrite);
    if (parameterRead) parameterReadSeen = true;
    if (!passable) after = item;
  }
  if (after == q.tail) return DcbQueueAppend(queue, dcb);
  SetMarker(dcb, kQueuedMarker);
  if (after == nullptr) {
    SetNext(dcb, q.head);
    q.head = dcb;
  } else {
    SetNext(dcb, NextOf(after));
    SetNext(after, dcb);
  }
  Store(queue, q);
}

bool DcbQueueRemove(void* queue, Dcb* dcb) {
  QueueObject q = Load(queue);
  Dcb* previous = nullptr;
  for (Dcb* item = q.head; item; previous = item, item = NextOf(item)) {
    if (item != dcb) continue;
    Dcb* next = NextOf(item);
    if (previous) {
      SetNext(previous, next);
    } else {
      q.head = next;
    }
    if (q.tail == item) q.tail = previous;
    SetNext(item, nullptr);
    SetMarker(item, 0);
    Store(queue, q);
    return true;
  }
  return false;
}

Dcb* DcbQueueTakeFirst(void* queue) {
  Dcb* first = Load(queue).head;
  if (first) DcbQueueRemove(queue, first);
  return first;
}

Dcb* DcbQueueFirst(void* queue) { return Load(queue).head; }

Dcb* DcbQueueNext(Dcb* dcb) { return MarkerOf(dcb) == kQueuedMarker ? NextOf(dcb) : nullptr; }

std::vector<Dcb*> DcbQueueContents(void* queue) {
  std::vector<Dcb*> items;
  for (Dcb* item = Load(queue).head; item; item = NextOf(item)) items.push_back(item);
  return items;
}

}  // namespace qvkit
