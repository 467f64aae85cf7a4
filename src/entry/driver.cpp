// The driver's one entry, Driver, and its command table.
#include <cstring>

#include "channel/lifecycle.h"
#include "engine/intake.h"
#include "engine/response.h"
#include "entry/process.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "host/reply.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/driver_info.h"

namespace qv {
namespace {

int32_t Fail(Dcb* dcb, int32_t code) {
  dcb->driverError = code;
  return Reply(dcb);
}

template <typename T>
void WriteHostWord(Dcb* dcb, int index, T value) {
  if (dcb->buf == nullptr) return;
  std::memcpy(static_cast<unsigned char*>(dcb->buf) + index * sizeof(T), &value, sizeof(T));
}

// Commands handled without a channel and without a time stamp. Returns true when handled.
bool HandleChannelFreeCommand(Dcb* dcb, intptr_t& result) {
  switch (dcb->cmd) {
    case CMD_SET_SERVICE: {
      intptr_t word = 0;
      if (dcb->buf != nullptr) std::memcpy(&word, dcb->buf, sizeof word);
      host::SetServiceFunction(reinterpret_cast<QvServiceFunction>(word));
      result = Reply(dcb);
      return true;
    }
    case CMD_OPEN_CHANNEL:
      OpenChannel(dcb, FirstOpenStartup);
      result = 0;
      return true;
    case CMD_ZERO_BYTE:
      WriteHostWord<uint8_t>(dcb, 0, 0);
      result = Reply(dcb);
      return true;
    case CMD_DRIVER_INFO:
      WriteHostWord<intptr_t>(dcb, 0, reinterpret_cast<intptr_t>(InfoAddress()));
      result = Reply(dcb);
      return true;
    case CMD_NO_CARD:
      platform::ShowMessageBox("No card needed for serial driver\n", "Error");
      dcb->hostError = 1;
      result = 1;
      return true;
    case CMD_NOTHING_19:
      result = 19;
      return true;
    case CMD_NOTHING_22:
      result = 1;
      return true;
    default:
      return false;
  }
}

// Sets the counters to 0. "Outstanding DCB's" is not a count of events but the number of requests in
// the queue: it starts again from that number (and so does its maximum), or it would go below 0 as
// those requests complete.
void ResetCounters(Channel& channel) {
  std::memset(&channel.Stats, 0, offsetof(DriverStats, labels));
  int32_t queued = 0;
  for (Dcb* item = host::QueueFirst(channel.Queue); item != nullptr; item = host::QueueNext(item)) ++queued;
  channel.Stats.outstandingDcbs = queued;
  channel.Stats.maxOutstandingDcbs = queued;
}

intptr_t DispatchChannelCommand(Channel& channel, Dcb* dcb) {
  switch (dcb->cmd) {
    case CMD_INIT_CHANNEL:
      InitChannel(channel, dcb);
      return 0;
    case CTDRV_INIT_UNIT:
      InitUnit(channel, dcb);
      return 0;
    case CTDRV_READ:
    case CTDRV_WRITE:
    case CTDRV_STATUS_UNIT:
    case CMD_QUEUED_READ:
    case CMD_QUEUED_WRITE:
      AppendDcb(channel, dcb);
      return 0;
    case CMD_CANCEL_UNIT:
      CancelUnit(channel, dcb);
      return 0;
    case CMD_RUN_RECEIVE:
      Cpu(channel);
      dcb->pending = 0;
      return 0;
    case CMD_PORT_WORDS: {
      uint16_t size = dcb->dataType == 0 ? 16 : 1;
      WriteHostWord<uint16_t>(dcb, 0, dcb->cmdParam);
      WriteHostWord<uint16_t>(dcb, 1, size);
      WriteHostWord<uint16_t>(dcb, 2, size);
      return Reply(dcb);
    }
    case CMD_STOP_UNIT:
      StopUnit(channel, dcb);
      return 0;
    case CMD_STOP_CHANNEL:
      StopChannel(channel, dcb);
      return 0;
    case CMD_CLOSE_CHANNEL:
      CloseChannel(channel, dcb, LastCloseShutdown);
      return 0;
    case CMD_STATISTICS: {
      DriverStats stats = channel.Stats;
      if (dcb->buf != nullptr) std::memcpy(dcb->buf, &stats, sizeof stats);
      if (dcb->unitIndex != 0) ResetCounters(channel);
      return Reply(dcb);
    }
    case CMD_SET_TRACE:
      channel.TraceCallback = QvTraceSinkFromCompletion(dcb->completion);
      channel.TraceMode = static_cast<uint8_t>(dcb->unitIndex & 0xFF);
      dcb->pending = 0;
      return reinterpret_cast<intptr_t>(&channel);
    case CMD_ONE_WORD:
      WriteHostWord<uint16_t>(dcb, 0, 1);
      return Reply(dcb);
    default:
      return Fail(dcb, DRIVER_INVALID_COMMAND);
  }
}

}  // namespace

}  // namespace qv

using namespace qv;

extern "C" QV_EXPORT intptr_t QV_CALL Driver(Dcb* dcb) {
  if (dcb == nullptr) return 0;
  if (!(Info().writeKeepsError == 1 && dcb->cmd == CTDRV_WRITE)) {
    dcb->driverError = 0;
    dcb->hostError = 0;
    dcb->hostErrorExtra = 0;
  }
  dcb->pending = 1;
  intptr_t result = 0;
  if (HandleChannelFreeCommand(dcb, result)) return result;
  dcb->timeStamp = host::TimeNow();
  Channel* channel = ChannelAt(dcb->channel);
  if (channel == nullptr && dcb->cmd == CMD_SET_TRACE) {
    // Command 15 carries a trace sink, not a completion, in its completion field: calling it as a
    // completion would call a function of another type. The refusal is written, nothing is called.
    dcb->driverError = ERROR_BAD_CHANNEL;
    SetReplyFields(dcb);
    return 0;
  }
  if (channel == nullptr) return Fail(dcb, ERROR_BAD_CHANNEL);
  return DispatchChannelCommand(*channel, dcb);
}
