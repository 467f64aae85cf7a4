/*
 * Converts values between a unit's byte order, high byte first, and the host's Dcb buffer.
 * ValueToHost fills the buffer from the cached unit words, or from a parameter transfer, and
 * returns an error code. ValueToUnit and ParseValueList go the other way, forming bytes for the
 * unit from the buffer, and return a count in which 0 means there is nothing to send. None of them
 * changes the unit's cached words.
 */
#include "engine/convert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/host_buffer.h"
#include "engine/param_transfer.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "records/channel.h"
#include "records/unit.h"
#include "records/zmrp.h"
#include "text/decimal.h"

namespace qv {
namespace {

// A list field of 32 characters or more counts as "0".
constexpr size_t kMaxFieldLength = 31;

int16_t WordToHost(Channel& channel, Dcb* dcb) {
  const int word = AddressByte(dcb->uaddr, 1);
  Unit* unit = UnitAt(channel, dcb->unitIndex);
  if (unit == nullptr || word >= kUnitWords) return DRIVER_BAD_DATA_TYPE;
  // The cache holds the high byte first and the host gets the low byte first: 0x1234, cached as 12
  // 34, is written as 34 12.
  const uint8_t bytes[2] = {unit->Words[word][1], unit->Words[word][0]};
  return WriteHostBytes(dcb, bytes, 2) ? NO_ERROR : DRIVER_BAD_DATA_TYPE;
}

// A real spans words w and w + 1 and is valid only when both are.
int16_t RealToHost(Channel& channel, Dcb* dcb) {
  const int word = AddressByte(dcb->uaddr, 1);
  Unit* unit = UnitAt(channel, dcb->unitIndex);
  // A real needs a following word, so the last word of the table cannot start one.
  if (unit == nullptr || word + 1 >= kUnitWords) return DRIVER_BAD_DATA_TYPE;
  const uint8_t bytes[4] = {unit->Words[word][0], unit->Words[word][1], unit->Words[word + 1][0],
                            unit->Words[word + 1][1]};
  if (!WriteHostReal(dcb, BigEndian32(bytes))) return DRIVER_BAD_DATA_TYPE;
  const bool valid = (unit->WordFlags[word] & WORD_VALID) != 0 && (unit->WordFlags[word + 1] & WORD_VALID) != 0;
  // The flags are tested after the write, so the host's buffer has already changed when an invalid
  // real is refused.
  return valid ? NO_ERROR : DRIVER_BAD_DATA_TYPE;
}

// Merges the host's bits into the cached word, because the unit is sent the whole word. With
// 0x00F0 cached, start bit 2, a count of 3 and host value 2 (binary 010), bits 2 and 4 are cleared
// and bit 3 is set, giving 0x00E8. The bits outside the range go out as cached.
uint8_t BitsToUnit(Channel& channel, Dcb* dcb, uint8_t* out) {
  const int word = AddressByte(dcb->uaddr, 1);
  int bit = AddressByte(dcb->uaddr, 0);
  Unit* unit = UnitAt(channel, dcb->unitIndex);
  uint8_t hostValue[2];
  if (unit == nullptr || word >= kUnitWords || !ReadHostBytes(dcb, hostValue, 2)) return 0;
  // A count of zero or less changes no bit, yet the cached word is still formed and 2 is returned.
  const int bits = dcb->ucnt > 0 ? dcb->ucnt : 0;
  if (bit + bits > 16) return 0;  // would run past bit 15
  uint32_t x = (uint32_t{unit->Words[word][0]} << 8) | unit->Words[word][1];
  uint32_t source = hostValue[0] | (uint32_t{hostValue[1]} << 8);
  for (int i = 0; i < bits; ++i, ++bit, source >>= 1) {
    if (source & 1u) {
      x |= 1u << bit;
    } else {
      x &= ~(1u << bit);
    }
  }
  out[0] = static_cast<uint8_t>(x >> 8);
  out[1] = static_cast<uint8_t>(x);
  return 2;
}

// The leading decimal integer of a field, cut to its low byte; 0 when there is none.
uint8_t LeadingInteger(const char* field) {
  return text::LowByte(text::ReadDecimal(field, field + std::strlen(field)));
}

// Writes four bytes, high byte first: "1.5" becomes 3F C0 00 00. Text without a leading number
// gives 0, as strtod does.
void LeadingReal(const char* field, uint8_t* out) {
  const float value = static_cast<float>(std::strtod(field, nullptr));
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  out[0] = static_cast<uint8_t>(bits >> 24);
  out[1] = static_cast<uint8_t>(bits >> 16);
  out[2] = static_cast<uint8_t>(bits >> 8);
  out[3] = static_cast<uint8_t>(bits);
}

// One field of a ";" list: where it starts and how long it is within the host text.
struct ListCursor {
  // The text needs no terminator, because the search for ';' is bounded by length. The position is
  // where the next field starts.
  const char* text;
  int length;
  int position;
};

// Takes the next field into field (NUL-terminated). False at the end of the list or at an empty field.
bool NextField(ListCursor& cursor, char (&field)[kMaxFieldLength + 1]) {
  const int rest = cursor.length - cursor.position;
  if (rest <= 0) return false;
  const char* start = cursor.text + cursor.position;
  const void* found = std::memchr(start, ';', static_cast<size_t>(rest));
  const int fieldLength = found ? static_cast<int>(static_cast<const char*>(found) - start) : rest;
  if (static_cast<size_t>(fieldLength) <= kMaxFieldLength) {
    std::memcpy(field, start, static_cast<size_t>(fieldLength));
    field[fieldLength] = '\0';
  } else {
    std::strcpy(field, "0");
  }
  // The position has not moved yet, so an empty field ends the list for later calls too: "5;;7"
  // yields only the 5.
  if (field[0] == '\0') return false;
  // Steps over the separator only if one was found; the last field ends at the end of the text.
  cursor.position += fieldLength + (found ? 1 : 0);
  return true;
}

}  // namespace

uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool WriteHostReal(Dcb* dcb, uint32_t unitValue) {
  const uint32_t hostReal = host::ConvertFloat(unitValue);
  uint8_t bytes[4];
  // Copies the bits as they lie in memory, so the buffer gets the real in the byte order of the
  // machine.
  std::memcpy(bytes, &hostReal, sizeof bytes);
  return WriteHostBytes(dcb, bytes, sizeof bytes);
}

float UnitRealAsHostFloat(uint32_t unitValue) {
  const uint32_t bits = host::ConvertFloat(unitValue);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int16_t ValueToHost(Channel& channel, Dcb* dcb) {
  if (dcb == nullptr) return NO_ERROR;
  // Parameter values are taken out first, whatever their dataType, since they do not come from the
  // word cache.
  if (HoldsParamValue(*dcb)) return ParamValueToHost(channel, dcb);
  switch (dcb->dataType) {
    case DT_BITS:
    case DT_INT16:
      return WordToHost(channel, dcb);
    case DT_REAL:
      return RealToHost(channel, dcb);
    default:
      return DRIVER_BAD_DATA_TYPE;
  }
}

// The out buffer needs room for 4 bytes, the size of a real. An unknown data type or an unreadable
// host buffer gives 0.
uint8_t ValueToUnit(Channel& channel, Dcb* dcb, uint8_t* out) {
  if (dcb == nullptr) return 0;
  uint8_t host[4];
  switch (dcb->dataType) {
    case DT_BITS:
      return BitsToUnit(channel, dcb, out);
    case DT_INT16:
      if (!ReadHostBytes(dcb, host, 2)) return 0;
      out[0] = host[1];
      out[1] = host[0];
      return 2;
    case DT_REAL:
      // No conversion in this direction: the host's bytes go to the unit reversed.
      if (!ReadHostBytes(dcb, host, 4)) return 0;
      out[0] = host[3];
      out[1] = host[2];
      out[2] = host[1];
      out[3] = host[0];
      return 4;
    default:
      return 0;
  }
}

// The out buffer needs maxCount bytes for an integer list and four times that for a real list.
// With skipValues a long list can be taken in portions; if it ends within the skipped values the
// result is 0.
uint8_t ParseValueList(Dcb* dcb, uint8_t maxCount, uint8_t* out, int skipValues) {
  if (dcb == nullptr) return 0;
  ListCursor cursor{static_cast<const char*>(dcb->buf), HostTextLength(dcb), 0};
  char field[kMaxFieldLength + 1];
  for (int skipped = 0; skipped < skipValues; ++skipped) {
    if (!NextField(cursor, field)) return 0;
  }
  uint8_t count = 0;
  while (count < maxCount && NextField(cursor, field)) {
    // Accepts a decimal comma: "3,5" becomes "3.5" before strtod reads it.
    if (char* comma = std::strchr(field, ',')) *comma = '.';
    if (dcb->utype == UT_IPARLIST) {
      out[count] = LeadingInteger(field);
    } else if (dcb->utype == UT_RPARLIST) {
      LeadingReal(field, out + 4 * count);
    }
    ++count;
  }
  return count;
}

}  // namespace qv
