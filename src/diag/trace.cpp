/*
 * Turns packets and Dcbs into titled text or raw bytes and hands them to the channel's
 * TraceCallback; without a callback nothing is formed. TracePacket routes a packet to the read,
 * write or error trace by TraceMode, LastError and LastCommand, and those three share
 * HandPacketToSink. TraceDcb builds its line in text buffers of the Channel record, so a second
 * Dcb trace on the same channel overwrites the first. Text is cut to the size of its buffer, and
 * the length given to the sink carries QV_TRACE_LENGTH_FLAG.
 */
#include "diag/trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "records/zmrp.h"

namespace qv {
namespace {

// Appends formatted text to a fixed buffer; what does not fit is cut, the text stays terminated.
class TextBuilder {
 public:
  // The size must be at least 1, since the terminator is written at once. From then on length_
  // stays below size_ and text_[length_] is the terminator.
  TextBuilder(char* text, size_t size) : text_(text), size_(size) { text_[0] = '\0'; }

  void Append(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
  {
    const size_t room = size_ - length_;
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(text_ + length_, room, format, args);
    va_end(args);
    // A failed format may have left part of its output behind; putting the terminator back drops
    // it and keeps the earlier text.
    if (written < 0) {
      text_[length_] = '\0';
      return;
    }
    // vsnprintf returns the length the whole text would have had, so for a cut text only what was
    // stored is counted. With a 10-byte buffer and 7 characters in use, room is 3; appending 5
    // characters stores 2 and length_ becomes 9, not 12.
    length_ += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
  }

  // Text that already reaches the column stays as it is. Padding stops one short of the buffer's
  // end to leave room for the terminator.
  void PadTo(size_t column) {
    while (length_ < column && length_ + 1 < size_) text_[length_++] = ' ';
    text_[length_] = '\0';
  }

  size_t length() const { return length_; }

 private:
  char* text_;
  size_t size_;
  size_t length_ = 0;
};

uint32_t LengthWord(size_t count) { return static_cast<uint32_t>(count) | QV_TRACE_LENGTH_FLAG; }

// A packet's byte count; a negative length or a missing packet counts as no bytes.
size_t PacketCount(const uint8_t* bytes, int16_t length) {
  return bytes == nullptr || length < 0 ? 0 : static_cast<size_t>(length);
}

// Writes "%02X " for each byte of a packet shorter than 250 bytes; returns the bytes written.
size_t FormHexText(const uint8_t* bytes, size_t count, char (&hex)[kHexTraceTextSize]) {
  static const char kDigits[] = "0123456789ABCDEF";
  hex[0] = '\0';
  // The largest packet accepted, 249 bytes, fills 747 characters and puts the terminator in the
  // last place of the 748-byte array. One byte more gives an empty text and 0.
  if (count > static_cast<size_t>(kHexTraceMaxPacket)) return 0;
  for (size_t i = 0; i < count; ++i) {
    hex[3 * i] = kDigits[bytes[i] >> 4];
    hex[3 * i + 1] = kDigits[bytes[i] & 0x0F];
    hex[3 * i + 2] = ' ';
  }
  hex[3 * count] = '\0';
  return count;
}

// The common body of the read, write and error traces. lastBlankCounted is false for the read
// trace, whose hex length leaves out the last blank.
void HandPacketToSink(Channel& channel, const char* title, const uint8_t* bytes, int16_t length,
                      bool lastBlankCounted) {
  const QvTraceSink sink = channel.TraceCallback;
  if (sink == nullptr) return;

  char fullTitle[128];
  TextBuilder titleText(fullTitle, sizeof fullTitle);
  titleText.Append("%s", title);
  if (channel.ShowTraceDataOnly != 0) {
    titleText.Append(" (%u empty packets since last trace msg)",
                     static_cast<unsigned>(static_cast<uint16_t>(channel.EmptyPacketCount)));
    // Cleared once it is reported, so the next title counts from this message on. Without a sink
    // the count is left untouched.
    channel.EmptyPacketCount = 0;
  }

  const size_t count = PacketCount(bytes, length);
  if (channel.ShowTraceInHex != 0) {
    char hex[kHexTraceTextSize];
    const size_t written = FormHexText(bytes, count, hex);
    size_t textLength = 3 * written;
    // Three bytes form 9 characters, of which the read trace reports 8. The test for 0 keeps an
    // empty packet from wrapping the unsigned length.
    if (!lastBlankCounted && textLength != 0) --textLength;
    // The title and the hex text live in this call's stack frame, so a sink that needs them after
    // it returns has to copy them.
    sink(fullTitle, hex, LengthWord(textLength));
  } else {
    sink(fullTitle, bytes, LengthWord(count));
  }
}

// The format must take exactly one unsigned value. The result points into the caller's buffer, or
// to an empty literal when there is no room to write.
const char* FormatFallback(char* fallback, int size, const char* format, unsigned value) {
  if (fallback == nullptr || size <= 0) return "";
  std::snprintf(fallback, static_cast<size_t>(size), format, value);
  return fallback;
}

// The UnitAddress of the unit the Dcb designates; 0 when its index names no unit of the channel.
unsigned DcbUnitAddress(Channel& channel, const Dcb& dcb) {
  const Unit* unit = UnitAt(channel, dcb.unitIndex);
  return unit != nullptr ? unit->UnitAddress : 0u;
}

// " buf: " and "%02x " for each of the first min(8, bufLen) bytes, formed in TraceDataText.
void AppendBufferBytes(Channel& channel, const Dcb& dcb, TextBuilder& text) {
  TextBuilder data(channel.TraceDataText, sizeof channel.TraceDataText);
  const int16_t bufLen = dcb.bufLen;
  const auto* buf = static_cast<const uint8_t*>(dcb.buf);
  // A missing buffer or a negative bufLen shows no bytes; a bufLen of 5 shows 5 and one of 20
  // shows 8.
  const int shown = buf == nullptr || bufLen < 0 ? 0 : (bufLen < kDcbTraceBufBytes ? bufLen : kDcbTraceBufBytes);
  for (int i = 0; i < shown; ++i) data.Append("%02x ", buf[i]);
  text.Append(" buf: %s", channel.TraceDataText);
}

}  // namespace

// TraceDcb itself tests only the sink, so CompleteDcb and ExReply ask this before calling it.
bool DcbTracesOn(const Channel& channel) { return channel.ShowTraceExtended != 0 && channel.TraceMode == 0; }

bool TraceShowsAddress(const Channel& channel, uint8_t address) {
  return channel.DebugOnlyThisDevice == 0 || channel.DebugOnlyThisDevice == address;
}

// Mode 0 shows reads, writes and errors, mode 1 only writes, mode 2 only errors, and higher modes
// nothing. A non-zero LastError decides before the command does, so in mode 1 such a packet is not
// shown at all: TracePacketError accepts modes 0 and 2 only. The direction then serves as the
// kind, which gives an answer the "Invalid packet" title.
void TracePacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length) {
  const uint8_t mode = channel.TraceMode;
  if (channel.TraceCallback == nullptr || mode > 2) return;
  if (channel.LastError != 0) {
    TracePacketError(channel, direction, bytes, length);
    return;
  }
  if (mode == 2) return;
  if (IsWriteCommand(channel.LastCommand)) {
    TraceWritePacket(channel, direction, bytes, length);
  } else if (mode == 0) {
    TraceReadPacket(channel, direction, bytes, length);
  }
}

void TracePacketError(Channel& channel, int kind, const uint8_t* bytes, int16_t length) {
  // Tests the sink and the mode itself, so it does not rely on TracePacket having done so.
  if (channel.TraceCallback == nullptr || (channel.TraceMode != 0 && channel.TraceMode != 2)) return;
  const char* title =
      kind != 0 ? "Invalid packet from Quorvane, thrown by driver" : "Packet could not be sent to Quorvane";
  HandPacketToSink(channel, title, bytes, length, true);
}

void TraceReadPacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length) {
  const char* title = direction != 0 ? "Answer from Quorvane" : "Request from Citect";
  HandPacketToSink(channel, title, bytes, length, false);
}

void TraceWritePacket(Channel& channel, int direction, const uint8_t* bytes, int16_t length) {
  const char* title = direction != 0 ? "Write request answer from Quorvane" : "Write request from Citect";
  HandPacketToSink(channel, title, bytes, length, true);
}

// Reads the Dcb and its buffer, so it has to run before Reply gives the Dcb back to the host;
// CompleteDcb and ExReply keep that order.
void TraceDcb(int kind, Channel& channel, const Dcb* dcb, uint32_t code, const char* description) {
  const QvTraceSink sink = channel.TraceCallback;
  if (sink == nullptr) return;
  // Passing a null pointer to "%s" is undefined, so a missing description becomes an empty one.
  if (description == nullptr) description = "";

  char title[48];
  // "%08x" in the 32-bit build, the whole address (at least eight digits) in the 64-bit builds.
  std::snprintf(title, sizeof title, "%s(%08" PRIxPTR ") ", kind == TRACE_APPEND_DCB ? "AppendDCB " : "DoReply ",
                reinterpret_cast<uintptr_t>(dcb));

  TextBuilder text(channel.DcbTraceText, sizeof channel.DcbTraceText);
  if (dcb == nullptr) {
    text.Append(" desc: %s", description);
    sink(title, channel.DcbTraceText, LengthWord(text.length()));
    return;
  }

  char utypeFallback[16];
  char cmdFallback[8];
  char errorFallback[16];
  text.Append(" utype:%s ", UnitTypeName(dcb->utype, utypeFallback, sizeof utypeFallback));
  text.Append("cmd:%s dev:%u uaddr:%u ucnt:%u ", CommandName(dcb->cmd, cmdFallback, sizeof cmdFallback),
              DcbUnitAddress(channel, *dcb), static_cast<unsigned>(dcb->uaddr),
              static_cast<unsigned>(static_cast<uint16_t>(dcb->ucnt)));
  // The code is shown for replies only; an append trace ignores it.
  if (kind == TRACE_DO_REPLY) text.Append("ret:%s ", ErrorName(code, errorFallback, sizeof errorFallback));
  // Lines up the descriptions of successive traces. Items that run past the column are not cut;
  // the description then follows them directly.
  text.PadTo(kDcbTraceColumn);
  text.Append(" desc: %s", description);
  AppendBufferBytes(channel, *dcb, text);
  sink(title, channel.DcbTraceText, LengthWord(text.length()));
}

// The result is either a literal or the caller's fallback buffer, so that buffer must live as long
// as the name is used.
const char* UnitTypeName(int32_t utype, char* fallback, int size) {
  switch (utype) {
    case UT_INTEGEREVENT:
      return "UT_INTEGEREVENT";
    case UT_DIGITALEVENT:
      return "UT_DIGITALEVENT";
    case UT_REALEVENT:
      return "UT_REALEVENT";
    case UT_INTEGERPOLLED:
      return "UT_INTEGERPOLLED";
    case UT_DIGITALPOLLED:
      return "UT_DIGITALPOLLED";
    case UT_REALPOLLED:
      return "UT_REALPOLLED";
    case UT_IPAR:
      return "UT_IPAR";
    case UT_ISA:
      return "UT_ISA";
    case UT_ISD:
      return "UT_ISD";
    case UT_RSA:
      return "UT_RSA";
    case UT_RSD:
      return "UT_RSD";
    case UT_MODE:
      return "UT_MODE";
    case UT_SYSMSG:
      return "UT_SYSMSG";
    case UT_SETP:
      return "UT_SETP";
    case UT_PROGRAM:
      return "UT_PROGRAM";
    default:
      return FormatFallback(fallback, size, "0x%x", static_cast<unsigned>(utype));
  }
}

const char* CommandName(int8_t cmd, char* fallback, int size) {
  switch (cmd) {
    case CTDRV_INIT_UNIT:
      return "CTDRV_INIT_UNIT";
    case CTDRV_READ:
      return "CTDRV_READ";
    case CTDRV_WRITE:
      return "CTDRV_WRITE";
    case CTDRV_STATUS_UNIT:
      return "CTDRV_STATUS_UNIT";
    default:
      // The cast keeps a negative command to its byte value: -1 would print as 255, and three
      // digits fit TraceDcb's 8-byte buffer.
      return FormatFallback(fallback, size, "%u", static_cast<uint8_t>(cmd));
  }
}

// The host's names of the driver's codes; the driver's own numbers print in hexadecimal.
const char* ErrorName(uint32_t code, char* fallback, int size) {
// Expands to one test per entry of the error list. An entry not marked hostNamed never matches, so
// its code reaches the hexadecimal fallback below.
#define QV_HOST_NAMED_ERROR_(number, name, hostNamed, meaning) \
  if (hostNamed && code == static_cast<uint32_t>(number)) return #name;
  QV_DRIVER_ERROR_LIST(QV_HOST_NAMED_ERROR_)
#undef QV_HOST_NAMED_ERROR_
  return FormatFallback(fallback, size, "0x%x", code);
}

}  // namespace qv
