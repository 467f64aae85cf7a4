/*
 * Splits a packet into its envelope, works out the command and writes it as one line of text. A
 * request is classified from its own control code and data, while an answer is read by the command
 * last remembered for its channel. One Decoder must therefore see both directions of a channel, in
 * the order they were on the line. Value lists end where the packet's data ends, so a cut packet
 * still shows the values it has.
 */
#include "capture/zmrp_decode.h"

#include <bit>
#include <cstdio>
#include <vector>

namespace qvcap {
namespace {

// The format must take exactly one unsigned; a result longer than 31 characters is cut.
std::string Format(const char* format, unsigned a) {
  char text[32];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

std::string Number(unsigned value) { return std::to_string(value); }

std::string HexBytes(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (i) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// "word 7", "words 7-9", "0 words at 7"; the same for parameters.
std::string Range(const char* singular, const char* plural, unsigned first, unsigned count) {
  if (count == 1) return std::string(singular) + " " + Number(first);
  // Settled before the range below, where first + count - 1 would end before first and, for first
  // 0, wrap round to the largest unsigned.
  if (count == 0) return std::string("0 ") + plural + " at " + Number(first);
  return std::string(plural) + " " + Number(first) + "-" + Number(first + count - 1);
}

// High byte first: 01 2C gives 300.
uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

std::string Real(const uint8_t* bytes) {
  // Each byte is widened before its shift, since a plain int would overflow for a top byte of 0x80
  // or more. The bytes 41 20 00 00 print as "10".
  const uint32_t bits = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                        static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  char text[48];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(std::bit_cast<float>(bits)));
  return text;
}

// " = v1 v2 ..." for the values present of `count` 16-bit words at `at`.
std::string WordValues(const Envelope& packet, size_t at, unsigned count) {
  std::string text;
  // The bound is the end of word i, so half a word is left out: with at 3 and 8 data bytes, two
  // words are shown even if count is 5.
  for (unsigned i = 0; i < count && at + 2 * i + 2 <= packet.dataLength; ++i) {
    text += (i ? " " : " = ") + Number(Word(packet.data + at + 2 * i));
  }
  return text;
}

// "int set 5/7 params 1-21" and, with values, " = ..." from data byte 6.
std::string ParameterBlock(const Envelope& packet, bool withValues) {
  // Bytes 1 to 5 are read without a length check, so IsParameterBlock must have accepted the
  // packet first.
  const uint8_t* data = packet.data;
  const bool real = data[1] == kRealParameters;
  std::string text = std::string(real ? "real" : "int") + " set " + Number(data[2]) + "/" + Number(data[3]) + " " +
                     Range("param", "params", data[4], data[5]);
  if (!withValues) return text;
  const size_t size = real ? 4 : 1;
  // The bound is the end of value i. Reals take 4 bytes each, so 14 data bytes hold two of them
  // after the 6 of the header, whatever count byte 5 gives.
  for (unsigned i = 0; i < data[5] && 6 + size * (i + 1) <= packet.dataLength; ++i) {
    const uint8_t* value = data + 6 + size * i;
    text += (i ? " " : " = ") + (real ? Real(value) : Number(*value));
  }
  return text;
}

bool IsParameterBlock(const Envelope& packet) {
  return packet.dataLength >= 6 && packet.data[0] == 0 &&
         (packet.data[1] == kIntegerParameters || packet.data[1] == kRealParameters);
}

const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string ClockText(const Envelope& packet) {
  if (packet.dataLength < 4) return "";
  const uint8_t* data = packet.data;
  // Days count from 1, so 1 is Mon and 7 is Sun; 0 or 8 is printed as a number instead of indexing
  // outside the table.
  std::string day = data[0] >= 1 && data[0] <= 7 ? kWeekdays[data[0] - 1] : "day " + Number(data[0]);
  char time[32];
  std::snprintf(time, sizeof time, " %02u:%02u:%02u", data[1], data[2], data[3]);
  return " " + day + time;
}

std::string ControlAndData(const Envelope& packet) {
  std::string text = Format("control 0x%02X", packet.control);
  if (packet.dataLength) text += " data " + HexBytes(packet.data, packet.dataLength);
  return text;
}

// The entries of an event-poll answer, walked as the driver walks them.
std::string EventEntries(const Envelope& packet) {
  const uint8_t* data = packet.data;
  const size_t n = packet.dataLength;
  // With this control bit set, each entry is two bytes longer and ends in a stamp.
  const size_t stamp = packet.control & kEventStamps ? 2 : 0;
  std::vector<std::string> entries;
  size_t at = 0;
  // An entry needs at least four bytes here; a shorter tail is passed over without a note.
  while (at + 3 < n) {
    // An entry starts with a zero byte. Anything else is reported and skipped one byte at a time
    // until the walk is in step again.
    if (data[at] != 0) {
      entries.push_back(Format("bad byte 0x%02X", data[at]));
      ++at;
      continue;
    }
    const unsigned first = data[at + 1];
    const unsigned count = data[at + 2];
    // Tested before the word range because the layout differs: this entry takes 6 bytes before its
    // stamp, where a range of one word takes 3 + 2 = 5.
    if (first == kSystemMessageMark && count == 1) {
      if (at + 6 + stamp > n) {
        entries.push_back("cut entry");
        break;
      }
      std::string entry = "message " + Number(data[at + 3]) + " (" + HexBytes(data + at + 4, 2) + ")";
      if (stamp) entry += " @" + Number(Word(data + at + 6));
      entries.push_back(entry);
      at += 6 + stamp;
      continue;
    }
    // The last word may be 249: first 240 with count 10 passes, with count 11 it ends the walk, as
    // the next entry's place depends on this count.
    if (first + count > 250) {
      entries.push_back("entry past word 249");
      break;
    }
    // Two words with a stamp take 3 + 4 + 2 = 9 bytes. The size is at least 3, so even a count of
    // 0 moves the walk on.
    const size_t size = 3 + 2 * count + stamp;
    if (at + size > n) {
      entries.push_back("cut entry");
      break;
    }
    std::string entry = Range("word", "words", first, count) + WordValues(packet, at + 3, count);
    if (stamp) entry += " @" + Number(Word(data + at + 3 + 2 * count));
    entries.push_back(entry);
    at += size;
  }
  std::string text = packet.control & kEventOverflow ? " overflow" : "";
  if (entries.empty()) return text + " empty";
  for (size_t i = 0; i < entries.size(); ++i) text += (i ? "; " : ": ") + entries[i];
  return text;
}

// Commands whose answers are read from the control byte alone, without looking at the data.
bool IsWriteFamily(Command command) {
  return command == Command::Write || command == Command::SetPoint || command == Command::ParamWrite;
}

}  // namespace

const char* CommandName(Command command) {
  switch (command) {
    case Command::Poll:
      return "poll";
    case Command::Read:
      return "read";
    case Command::ParamRead:
      return "param-read";
    case Command::Write:
      return "write";
    case Command::SetPoint:
      return "set-point";
    case Command::ParamWrite:
      return "param-write";
    case Command::Normalise:
      return "normalise";
    case Command::EventNormalise:
      return "event-normalise";
    case Command::Status:
      return "status";
    case Command::Clock:
      return "clock";
    case Command::Program:
      return "program";
    case Command::Unknown:
      break;
  }
  return "unknown";
}

bool ReadEnvelope(const uint8_t* bytes, size_t length, Envelope& envelope) {
  size_t zeros = 0;
  while (zeros < length && bytes[zeros] == 0) ++zeros;
  // Also catches input that is empty or all zeros, and keeps the unsigned subtraction for
  // dataLength from wrapping. On false the envelope is left untouched.
  if (length < zeros + kEnvelopeBytes) return false;
  envelope.leadingZeros = zeros;
  envelope.address = bytes[zeros];
  envelope.control = bytes[zeros + 1];
  envelope.type = bytes[zeros + 2];
  // Points into the caller's buffer, which must outlive the envelope.
  envelope.data = bytes + zeros + 3;
  envelope.dataLength = length - zeros - kEnvelopeBytes;
  envelope.check = bytes[length - 2];
  // The sum runs from the address through the check byte, leaving out the leading zeros and the
  // last byte. A mismatch is only recorded; the envelope is still filled in and true returned.
  envelope.checkGood = XorOf(bytes + zeros, length - zeros - 1) == 0;
  return true;
}

Command ClassifyRequest(const Envelope& request) {
  const uint8_t* data = request.data;
  const size_t n = request.dataLength;
  // The top bit is no part of the code, so 0x83 is classified as 0x03 is.
  switch (request.control & 0x7F) {
    case kCodeStatus:
      return Command::Status;
    case kCodeClock:
      return Command::Clock;
    case kCodeNormalise:
      return n >= 2 && data[0] == 0 && data[1] == kEventNormaliseMark ? Command::EventNormalise : Command::Normalise;
    case kCodeRead:
      if (n == 0) return Command::Poll;
      // Must come before the plain read: a parameter block also starts with a zero byte and is
      // long enough to pass that test, and its kind byte would then be shown as a word number.
      if (IsParameterBlock(request)) return Command::ParamRead;
      // DescribeRequest reads bytes 1 and 2 of a read unchecked and relies on the three bytes
      // required here.
      return n >= 3 && data[0] == 0 ? Command::Read : Command::Program;
    case kCodeWrite:
      if (n >= 2 && data[0] == 0 && data[1] == kSetPointMark) return Command::SetPoint;
      if (IsParameterBlock(request)) return Command::ParamWrite;
      return n >= 3 && data[0] == 0 ? Command::Write : Command::Program;
    default:
      return Command::Program;
  }
}

std::string Decoder::Describe(int channel, RecordKind kind, Direction direction, const uint8_t* bytes, size_t length) {
  if (kind == RecordKind::Break) {
    // A break record holds two words instead of a packet: 01 2C 00 64 reads "break 300 ms, pause
    // 100 ms".
    if (length < 4) return "break";
    return "break " + Number(Word(bytes)) + " ms, pause " + Number(Word(bytes + 2)) + " ms";
  }
  if (kind == RecordKind::FramingError) {
    return std::string("framing error ") + (direction == Direction::ToUnit ? ">" : "<") + " " + Number(length) +
           (length == 1 ? " byte" : " bytes");
  }
  Envelope packet;
  if (!ReadEnvelope(bytes, length, packet)) return "short packet";
  std::string text =
      direction == Direction::ToUnit ? DescribeRequest(channel, packet) : DescribeAnswer(channel, packet);
  // A request with a bad check byte has still been described and remembered, so it decides how the
  // next answer on the channel is read.
  if (!packet.checkGood) text += " [bad check byte]";
  return text;
}

std::string Decoder::DescribeRequest(int channel, const Envelope& packet) {
  const Command command = ClassifyRequest(packet);
  // Replaced by each request and not cleared by an answer, so several answers in a row are read by
  // the same command.
  lastRequest_[channel] = command;
  const uint8_t* data = packet.data;
  std::string text = "unit " + Number(packet.address) + " > " + CommandName(command);
  switch (command) {
    case Command::Read:
      return text + " " + Range("word", "words", data[1], data[2]);
    case Command::Write:
      return text + " " + Range("word", "words", data[1], data[2]) + WordValues(packet, 3, data[2]);
    case Command::ParamRead:
      return text + " " + ParameterBlock(packet, false);
    case Command::ParamWrite:
      return text + " " + ParameterBlock(packet, true);
    case Command::Normalise:
      return packet.dataLength >= 2 && data[0] == 0xFF && data[1] == 0xFF ? text + " all" : text;
    case Command::Clock:
      return text + ClockText(packet);
    case Command::Program:
      return text + Format(" code 0x%02X", packet.control & 0x7F) +
             (packet.dataLength ? " data " + HexBytes(data, packet.dataLength) : "");
    default:
      return text;
  }
}

std::string Decoder::DescribeAnswer(int channel, const Envelope& packet) {
  const auto found = lastRequest_.find(channel);
  // An answer with no request before it on this channel stays Unknown and ends in the default
  // case, as plain control and data.
  const Command command = found == lastRequest_.end() ? Command::Unknown : found->second;
  const uint8_t control = packet.control;
  const uint8_t* data = packet.data;
  const size_t n = packet.dataLength;
  std::string text = "unit " + Number(packet.address) + " < " + CommandName(command);
  // Needs every bit of the mask, whereas any bit of kAnswerLater satisfies the next test. Both
  // come before the command is looked at, since they hold for all commands.
  if ((control & kRefused) == kRefused) return text + " refused";
  if (control & kAnswerLater) return text + " answer later";
  // The low six bits are the reason: 0 is done, 5 gives "refused 0x05".
  if (IsWriteFamily(command)) return text + ((control & 0x3F) ? Format(" refused 0x%02X", control & 0x3F) : " done");
  switch (command) {
    case Command::Read:
      if (!HasAnswerExtraByte(control) || n < 3 || data[0] != 0) return text + " no data";
      return text + " " + Range("word", "words", data[1], data[2]) + WordValues(packet, 3, data[2]);
    case Command::Poll:
      // Without the extra byte there are no entries to walk, but the overflow bit is still
      // reported.
      return text + (HasAnswerExtraByte(control)
                         ? EventEntries(packet)
                         : std::string(control & kEventOverflow ? " overflow empty" : " empty"));
    case Command::Status:
      // Only the low two bits are the mode: 0x0E gives mode 2.
      return text + ((control & kStatusPresent) && n >= 2 ? " mode " + Number(data[1] & 3u) : " no status");
    case Command::ParamRead:
      if (!HasAnswerExtraByte(control) || !IsParameterBlock(packet)) return text + " no data";
      text += ' ';
      return text + ParameterBlock(packet, true);
    case Command::Normalise:
    case Command::EventNormalise:
    case Command::Clock:
      return text + " done";
    default:
      return text + " " + ControlAndData(packet);
  }
}

}  // namespace qvcap
