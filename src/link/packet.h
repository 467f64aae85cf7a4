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
// Frames one request into TxBuffer and writes it to the channel's port; true when the port took it
// whole. CurrentTransaction must already be set.
bool SendPacket(Channel& channel, uint8_t address, uint8_t control, const uint8_t* data, int16_t length,
                bool extendedLength);

// The receive side: reads what the port holds, frames packets and hands each good one on.
void Cpu(Channel& channel);

}  // namespace qv
