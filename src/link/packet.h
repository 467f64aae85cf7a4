// The ZMRP envelope: sending, and the receive side that frames what the port holds (framing.h).
//
// On the wire: leading zeros (two sent, one or more accepted), address, control, type byte, data,
// check byte (XOR of address through the last data byte), trailing zero.
#pragma once
#include <cstdint>

namespace qv {

struct Channel;

// Longest data a type byte can code (without the extra byte of an extended packet).
constexpr int kMaxTypedData = 34;
// Bytes of a sent packet besides its data: two leading zeros, address, control, type, check, trailing zero.
constexpr int kSentEnvelope = 7;

// Data length coded by a type byte; 0 for every value outside the table.
int16_t DataLengthForType(uint8_t type);
// Type byte for a data length. Appends 0x55 fill behind the data up to the coded length and updates
// length; data must have room for kMaxTypedData + 1 bytes. A length above the table gets type 7 and
// no fill.
uint8_t TypeForDataLength(bool extendedLength, uint8_t* data, int16_t& length);
// Frames one request into TxBuffer and writes it to the channel's port, leaving resends sendings
// of it for the time-out to make. Returns NO_ERROR when the port took it whole, DRIVER_BAD_TRANSMIT
// when it did not, DRIVER_ADDRESS_RANGE_ERROR (and nothing sent) when it cannot be framed; the code is
// also left in LastError for the traces and the give-up code.
int32_t SendPacket(Channel& channel, uint8_t address, uint8_t control, const uint8_t* data, int16_t length,
                   bool extendedLength, int16_t resends);

// Writes the framed packet held in TxBuffer: the break and pause, then its bytes. Records whether the
// port took it whole in LastError and the line state (see NoteLineWrite), and traces it. A resend
// counts no send error and is traced even where only data is shown.
enum class Sending { First, Again };
bool WriteTxBuffer(Channel& channel, Sending sending);

// Records whether the port took a write whole. The channel's "Channel status" reads 0 from a write
// it did not take until the next one it takes.
void NoteLineWrite(Channel& channel, bool taken);

// Takes one good packet: address at 0, control at 1, type at 2, data byte k at 3 + k, n data bytes,
// then its check byte and trailing zero, inside the channel's RxBuffer. Returns non-zero when the
// packet was taken as an answer.
using PacketConsumer = int (*)(Channel& channel, const uint8_t* packet, int16_t n);

// The receive side: reads what the port holds into RxBuffer behind what is held, frames packets and
// hands each good one to consume, counting and tracing the rest. Returns what consume returned for
// the last packet (0 when none).
int ReceivePackets(Channel& channel, PacketConsumer consume);

}  // namespace qv
