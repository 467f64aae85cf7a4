// Names every record of a ZMRP line in one line of text: the same summary the Wireshark dissector
// (tools/wireshark/zmrp.lua) shows in its Info column. An answer is read in the light of the last
// request seen on its channel, since a value-read answer and an event-poll answer look alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "capture/zmrp_wire.h"

namespace qvcap {

// What a request asks for, read from its code and data.
enum class Command {
  Unknown,
  Poll,
  Read,
  ParamRead,
  Write,
  SetPoint,
  ParamWrite,
  Normalise,
  EventNormalise,
  Status,
  Clock,
  Program
};
const char* CommandName(Command command);

// A packet as it lies in a record: leading zeros, address, control, type, data, check, trailing zero.
struct Envelope {
  size_t leadingZeros = 0;
  uint8_t address = 0;
  uint8_t control = 0;
  uint8_t type = 0;
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
  uint8_t check = 0;
  bool checkGood = false;
};
// False when the bytes are too short to hold an envelope.
bool ReadEnvelope(const uint8_t* bytes, size_t length, Envelope& envelope);

Command ClassifyRequest(const Envelope& request);

class Decoder {
 public:
  // One record's summary. For a packet, `bytes` are the packet from its first leading zero; for a
  // break, the break and pause times in milliseconds (two big-endian 16-bit numbers); for a framing
  // error, the bytes that framed to nothing. Requests are remembered per channel.
  std::string Describe(int channel, RecordKind kind, Direction direction, const uint8_t* bytes, size_t length);

 private:
  std::string DescribeRequest(int channel, const Envelope& packet);
  std::string DescribeAnswer(int channel, const Envelope& packet);
  std::map<int, Command> lastRequest_;
};

}  // namespace qvcap
