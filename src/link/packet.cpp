#include "link/packet.h"

#include <cstring>
#include <iterator>

#include "diag/trace.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "link/framing.h"
#include "records/channel.h"
#include "records/zmrp.h"

namespace qv {
namespace {

static_assert(kMaxTypedData == kTypeCodes[std::size(kTypeCodes) - 1].length);

constexpr uint8_t kFillByte = 0x55;
constexpr int kRxSize = sizeof(Channel::RxBuffer);
constexpr int kTxSize = sizeof(Channel::TxBuffer);
// Positions in TxBuffer: two zeros, address, control, type.
constexpr int kTxAddressAt = 2;
constexpr int kTxTypeAt = 4;

void CountInvalidPacket(Channel& channel) { channel.Stats.invalidPackets = channel.Stats.invalidPackets + 1; }

// Removes count bytes from the front of the receive buffer (all of them when fewer are held).
void DropReceived(Channel& channel, int count) {
  int held = channel.RxCount;
  if (count <= 0) return;
  if (count >= held) {
    channel.RxCount = 0;
    return;
  }
  std::memmove(channel.RxBuffer, channel.RxBuffer + count, static_cast<size_t>(held - count));
  channel.RxCount = static_cast<int16_t>(held - count);
}

// Everything held from position at on is thrown away as invalid.
void ThrowAwayReceived(Channel& channel, int at) {
  TracePacketError(channel, 1, channel.RxBuffer + at, static_cast<int16_t>(channel.RxCount - at));
  channel.RxCount = 0;
  CountInvalidPacket(channel);
}

bool IsReadRequest(const Channel& channel) { return channel.LastCommand == CODE_READ; }

// Reads what the port holds into RxBuffer behind the bytes already held.
void ReadPort(Channel& channel) {
  const int16_t room = static_cast<int16_t>(kRxSize - channel.RxCount);
  int16_t count = room;
  const int16_t status = host::PortRead(PortHandle(channel), channel.RxBuffer + channel.RxCount, &count);
  if (status != 0) {
    channel.RxCount = 0;
    channel.LastError = status;
    return;
  }
  if (count <= 0) return;
  if (count > room) count = room;  // a port that claims more than it was offered is not believed
  channel.RxCount = static_cast<int16_t>(channel.RxCount + count);
  const int32_t highest = channel.Stats.inbufferMax;
  if (channel.RxCount > highest) channel.Stats.inbufferMax = channel.RxCount;
}

// Traces a good answer of n data bytes that starts with its leading zero at packet[0].
void TraceAnswer(Channel& channel, const uint8_t* packet, int n) {
  const bool dataOnly = channel.ShowTraceDataOnly != 0 && IsReadRequest(channel);
  if (dataOnly && n == 0) {
    channel.EmptyPacketCount = static_cast<int16_t>(channel.EmptyPacketCount + 1);
    return;
  }
  if (dataOnly) {
    int16_t sent = channel.TxLength;
    if (sent < 0) sent = 0;
    if (sent > kTxSize) sent = kTxSize;
    if (TraceShowsAddress(channel, channel.TxBuffer[2])) TracePacket(channel, 0, channel.TxBuffer, sent);
  }
  if (TraceShowsAddress(channel, packet[1])) {
    TracePacket(channel, 1, packet, static_cast<int16_t>(n + kReceivedEnvelope));
  }
}

}  // namespace

void NoteLineWrite(Channel& channel, bool taken) {
  const int16_t failing = taken ? 0 : 1;
  if (channel.LineFailing == failing) return;
  channel.LineFailing = failing;
  channel.Stats.channelStatus = ChannelStatus(channel);
}

bool WriteTxBuffer(Channel& channel, Sending sending) {
  int16_t length = channel.TxLength;
  if (length < 0) length = 0;
  if (length > kTxSize) length = kTxSize;
  const int16_t port = PortHandle(channel);
  host::PortBreak(port, channel.BreakTime, channel.PauseTime);
  const int16_t written = host::PortWrite(port, channel.TxBuffer, length);
  const bool taken = written == channel.TxLength;
  channel.LastError = taken ? NO_ERROR : DRIVER_BAD_TRANSMIT;
  if (!taken && sending == Sending::First) channel.Stats.sendErrors = channel.Stats.sendErrors + 1;
  NoteLineWrite(channel, taken);
  // A read request's first sending is traced with its answer when only data is shown.
  const bool hidden = sending == Sending::First && channel.ShowTraceDataOnly != 0 && IsReadRequest(channel);
  if (!hidden && length > kTxAddressAt && TraceShowsAddress(channel, channel.TxBuffer[kTxAddressAt])) {
    TracePacket(channel, 0, channel.TxBuffer, length);
  }
  return taken;
}

int16_t DataLengthForType(uint8_t type) { return kLengthOfType[type]; }

uint8_t TypeForDataLength(bool extendedLength, uint8_t* data, int16_t& length) {
  if (length < 0) return kTypeCodes[0].type;
  int k = (extendedLength && length > 2) ? length - 1 : length;
  for (const TypeCode& code : kTypeCodes) {
    if (code.length < k) continue;
    while (k < code.length) {
      data[length] = kFillByte;
      length = static_cast<int16_t>(length + 1);
      ++k;
    }
    return code.type;
  }
  return kTypeCodes[0].type;  // longer than any type codes: sent as it is
}

int32_t SendPacket(Channel& channel, uint8_t address, uint8_t control, const uint8_t* data, int16_t length,
                   bool extendedLength, int16_t resends) {
  if (length < 0 || length > kTxSize - kSentEnvelope || (length > 0 && data == nullptr)) {
    // Cannot be framed into TxBuffer: nothing goes out.
    channel.LastError = DRIVER_ADDRESS_RANGE_ERROR;
    return DRIVER_ADDRESS_RANGE_ERROR;
  }
  uint8_t* tx = channel.TxBuffer;
  tx[0] = 0x00;
  tx[1] = 0x00;
  tx[kTxAddressAt] = address;
  tx[3] = control;
  channel.LastCommand = static_cast<uint8_t>(control & CODE_BITS);
  if (length > 0) std::memcpy(tx + kTxTypeAt + 1, data, static_cast<size_t>(length));
  // The fill never passes kMaxTypedData + 1 data bytes, well inside TxBuffer.
  tx[kTxTypeAt] = TypeForDataLength(extendedLength, tx + kTxTypeAt + 1, length);
  // Address through the last data byte.
  tx[kTxTypeAt + 1 + length] = XorOf(tx + 2, kTxTypeAt - 1 + length);
  tx[kTxTypeAt + 2 + length] = 0x00;
  channel.TxLength = static_cast<int16_t>(length + kSentEnvelope);

  channel.ResendsLeft = resends;
  if (channel.ClearRxBufferOnSend != 0) channel.RxCount = 0;

  return WriteTxBuffer(channel, Sending::First) ? NO_ERROR : DRIVER_BAD_TRANSMIT;
}

int ReceivePackets(Channel& channel, PacketConsumer consume) {
  if (channel.RxCount >= kRxSize) {
    channel.RxCount = 0;
    channel.LastError = DRIVER_MSG_OVERRUN;
  } else if (channel.RxCount < 0) {
    channel.RxCount = 0;
  }
  ReadPort(channel);

  // Packets are framed where they stand; what is done with is dropped once, at the end. An answer
  // that sends the next request may clear the buffer, which ends the loop.
  int lastResult = 0;
  int done = 0;
  while (done < channel.RxCount) {
    const Frame frame = FindFrame(channel.RxBuffer + done, channel.RxCount - done);
    done += frame.start;
    if (frame.status == FrameStatus::NeedMore) break;
    if (frame.status == FrameStatus::OutOfStep) {
      ThrowAwayReceived(channel, done);
      break;
    }
    const uint8_t* packet = channel.RxBuffer + done;  // its leading zero
    const int n = frame.dataLength;
    if (frame.status == FrameStatus::Good) {
      TraceAnswer(channel, packet, n);
      lastResult = consume(channel, packet + 1, static_cast<int16_t>(n));
    } else {
      TracePacketError(channel, 1, packet + 1, static_cast<int16_t>(channel.RxCount - done - 1));
      CountInvalidPacket(channel);
    }
    done += n + kReceivedEnvelope;
  }
  DropReceived(channel, done);
  return lastResult;
}

}  // namespace qv
