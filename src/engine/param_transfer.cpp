#include "engine/param_transfer.h"

#include <cstdio>
#include <cstring>

#include "engine/convert.h"
#include "engine/encode.h"
#include "engine/host_buffer.h"
#include "engine/selection.h"
#include "host/codes.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/zmrp.h"
#include "text/three_digits.h"

namespace qv {
namespace {

constexpr int kMaxParamsRead = 42;
constexpr int kMaxRealParams = 5;
constexpr int kParamTextChars = 127;
constexpr int kMaxIparValues = 126;
constexpr int kMaxListValues = 80;
// Value k of a real list takes ParamReals[4k - 3 .. 4k]: value 63 is the last one inside the table.
constexpr int kMaxRealsInTable = (static_cast<int>(sizeof(Channel::ParamReals)) - 1) / 4;

// Longest texts ParamValueToHost forms: 126 x 3 digits, 80 x "255;", and 63 reals of at most
// 47 characters each ("%0.4f" of the largest float, sign included, and ";").
constexpr size_t kIparTextSize = kMaxIparValues * text::kDigitGroup + 1;
constexpr size_t kListTextSize = kMaxListValues * 4 + 1;
constexpr size_t kRealTextSize = kMaxRealsInTable * 48 + 1;

static_assert(kParamHeaderBytes + 4 * (kMaxRealParams + 1) <= kMaxPacketData);
static_assert(kParamHeaderBytes + kParamsPerBlock <= kMaxPacketData);

// ---- set-up -----------------------------------------------------------------------------------

// A transfer belongs to the request that set it up; any other request starts its own.
bool NeedsSetUp(const Channel& channel, int16_t active, const Dcb* dcb) {
  return active == 0 || channel.ParamOwner != dcb;
}

// Starts a transfer owned by dcb: a single parameter at the one its selection names, a list at
// parameter 1 of the set in uaddr bytes 2 and 1. Returns the count asked for: 1 for a single
// parameter, uaddr byte 0 for a list.
uint8_t StartParamTransfer(Channel& channel, Dcb* dcb) {
  uint8_t count = 1;
  if (IsSingleParameter(dcb->utype)) {
    const SelectedParameter selection = SelectedParameterOf(channel, dcb->utype);
    channel.ParamSetId1 = selection.setId1;
    channel.ParamSetId2 = selection.setId2;
    channel.ParamNext = selection.index;
  } else {
    count = AddressByte(dcb->uaddr, 0);
    channel.ParamSetId1 = AddressByte(dcb->uaddr, 2);
    channel.ParamSetId2 = AddressByte(dcb->uaddr, 1);
    channel.ParamNext = 1;
  }
  channel.ParamRetries = static_cast<int16_t>(Info().retryCount);
  channel.ParamOwner = dcb;
  return count;
}

void SetUpParamRead(Channel& channel, Dcb* dcb) {
  const uint8_t count = StartParamTransfer(channel, dcb);
  channel.ParamReadTotal = static_cast<uint8_t>(count > kMaxParamsRead ? kMaxParamsRead : count);
  channel.ParamReadActive = 1;
}

void SetUpParamWrite(Channel& channel, Dcb* dcb) {
  const uint8_t count = StartParamTransfer(channel, dcb);
  // A UT_IPAR list writes no more values than its text holds, three digits each.
  if (dcb->utype == UT_IPAR) {
    int characters = HostTextLength(dcb);
    if (characters > kParamTextChars) characters = kParamTextChars;
    const int groups = characters / text::kDigitGroup;
    channel.ParamWriteTotal = static_cast<uint8_t>(groups < count ? groups : count);
  } else {
    channel.ParamWriteTotal = count;
  }
  channel.ParamWriteActive = 1;
}

// ---- blocks -----------------------------------------------------------------------------------

// Data positions 0 to 4 of a parameter packet: the parameter kind, the set and the first parameter
// of this block. The count follows at position 5.
void PutParamHead(const Channel& channel, int32_t utype, uint8_t* data) {
  data[0] = 0x00;
  data[1] = ParameterKind(utype);
  data[2] = channel.ParamSetId1;
  data[3] = channel.ParamSetId2;
  data[4] = channel.ParamNext;
}

void AdvanceParamNext(Channel& channel) {
  channel.ParamNext = static_cast<uint8_t>(channel.ParamNext + kParamsPerBlock);
}

// Fills the values of a parameter write behind the six bytes in front; returns the number of values
// (0: none) and sets length.
int WriteParamValues(Channel& channel, Dcb* dcb, int count, uint8_t* data, int16_t& length) {
  uint8_t* values = data + kParamHeaderBytes;
  switch (dcb->utype) {
    case UT_IPAR: {
      // Parameter k is the k-th group of three digits of the host text.
      const char* text = static_cast<const char*>(dcb->buf);
      const int characters = HostTextLength(dcb);
      int written = 0;
      for (; written < count; ++written) {
        const int at = text::kDigitGroup * (channel.ParamNext + written - 1);
        if (text == nullptr || at < 0 || at + text::kDigitGroup > characters) break;
        values[written] = text::ParseDecimal3(text + at);
      }
      AdvanceParamNext(channel);
      length = static_cast<int16_t>(written + kParamHeaderBytes);
      return written;
    }
    case UT_IPARLIST: {
      const int written = ParseValueList(dcb, static_cast<uint8_t>(count), values, channel.ParamNext - 1);
      AdvanceParamNext(channel);
      length = static_cast<int16_t>(written + kParamHeaderBytes);
      return written;
    }
    case UT_RPARLIST: {
      // One value more than a packet may carry is enough to tell that there are too many, and
      // keeps four-byte values inside the packet area.
      const int most = count < kMaxRealParams + 1 ? count : kMaxRealParams + 1;
      const int written = ParseValueList(dcb, static_cast<uint8_t>(most), values, channel.ParamNext - 1);
      AdvanceParamNext(channel);
      length = static_cast<int16_t>(4 * written + kParamHeaderBytes);
      return written;
    }
    case UT_RSD: {
      const int bytes = ValueToUnit(channel, dcb, values);
      length = static_cast<int16_t>(bytes + kParamHeaderBytes);
      return bytes > 0 ? 1 : 0;
    }
    case UT_ISD: {
      length = static_cast<int16_t>(kParamHeaderBytes + 1);
      return ReadHostBytes(dcb, values, 1) ? 1 : 0;
    }
    default:
      return 0;
  }
}

// ---- answers ----------------------------------------------------------------------------------

// Takes the values of a read answer into ParamBytes or ParamReals. False (nothing stored) when the
// answer is for another kind or set, or its values run past the bytes received or past the store.
// On success next is the number after the last parameter received.
bool StoreParameterValues(Channel& channel, const Dcb* dcb, const uint8_t* data, int length, int& next) {
  if (length < kParamHeaderBytes) return false;
  if (data[1] != ParameterKind(dcb->utype) || data[2] != channel.ParamSetId1 || data[3] != channel.ParamSetId2) {
    return false;
  }
  const int first = data[4];
  const int count = data[5];
  const uint8_t* values = data + kParamHeaderBytes;
  const int carried = length - kParamHeaderBytes;
  switch (dcb->utype) {
    case UT_IPAR:
    case UT_IPARLIST:
      if (count > carried || first + count > static_cast<int>(sizeof channel.ParamBytes)) return false;
      std::memcpy(channel.ParamBytes + first, values, count);
      break;
    case UT_ISD:
      if (carried < 1) return false;
      channel.ParamBytes[0] = values[0];
      break;
    case UT_RSD:
      if (carried < 4) return false;
      std::memcpy(channel.ParamBytes, values, 4);
      break;
    case UT_RPARLIST:
      if (4 * count > carried || first + 4 * count > static_cast<int>(sizeof channel.ParamReals)) return false;
      std::memcpy(channel.ParamReals + first, values, 4 * count);
      break;
    default:
      break;
  }
  next = first + count;
  return true;
}

// ---- values to the host -----------------------------------------------------------------------

void IparText(const Channel& channel, int count, char* text) {
  if (count > kMaxIparValues) count = kMaxIparValues;
  text::FormatDecimal3Groups(channel.ParamBytes + 1, count, text);
}

void IparListText(const Channel& channel, int count, char* text) {
  if (count > kMaxListValues) count = kMaxListValues;
  size_t length = 0;
  for (int i = 0; i < count; ++i) {
    length += static_cast<size_t>(
        std::snprintf(text + length, kListTextSize - length, "%u;", static_cast<unsigned>(channel.ParamBytes[i + 1])));
  }
}

void RparListText(const Channel& channel, int count, char* text) {
  if (count > kMaxListValues) count = kMaxListValues;
  // Values past the end of ParamReals were never received: they are not read.
  if (count > kMaxRealsInTable) count = kMaxRealsInTable;
  size_t length = 0;
  text[0] = '\0';
  for (int k = 1; k <= count; ++k) {
    const float value = UnitRealAsHostFloat(BigEndian32(channel.ParamReals + 1 + 4 * (k - 1)));
    char number[64];
    const int written = std::snprintf(number, sizeof number, "%0.4f", static_cast<double>(value));
    if (written <= 0 || static_cast<size_t>(written) >= sizeof number) continue;
    if (length + static_cast<size_t>(written) + 2 > kRealTextSize) break;
    std::memcpy(text + length, number, static_cast<size_t>(written));
    length += static_cast<size_t>(written);
    while (length > 2 && text[length - 1] == '0') --length;
    text[length++] = ';';
    text[length] = '\0';
  }
}

int16_t TextToHost(const Channel& channel, Dcb* dcb) {
  const int count = AddressByte(dcb->uaddr, 0);
  switch (dcb->utype) {
    case UT_IPAR: {
      char text[kIparTextSize];
      IparText(channel, count, text);
      WriteHostText(dcb, text);
      return NO_ERROR;
    }
    case UT_IPARLIST: {
      if (count == 0) return NO_ERROR;  // an empty list writes nothing at all
      char text[kListTextSize];
      IparListText(channel, count, text);
      WriteHostText(dcb, text);
      return NO_ERROR;
    }
    case UT_RPARLIST: {
      char text[kRealTextSize];
      RparListText(channel, count, text);
      WriteHostText(dcb, text);
      return NO_ERROR;
    }
    default:
      return DRIVER_BAD_DATA_TYPE;
  }
}

}  // namespace

bool ParamReadAsksTooMuch(const Channel& channel, const Dcb* dcb) {
  const int32_t utype = dcb->utype;
  if ((utype == UT_IPAR || utype == UT_IPARLIST) && AddressByte(dcb->uaddr, 0) > kMaxParamsRead) return true;
  return SelectsNoParameter(channel, utype);
}

bool SelectsNoParameter(const Channel& channel, int32_t utype) {
  return IsSingleParameter(utype) && SelectedParameterOf(channel, utype).index == 0;
}

bool PutParamReadBlock(Channel& channel, Dcb* dcb, uint8_t* data) {
  const int32_t utype = dcb->utype;
  if (NeedsSetUp(channel, channel.ParamReadActive, dcb)) SetUpParamRead(channel, dcb);
  int count = 1;
  if (!IsSingleParameter(utype)) {
    count = channel.ParamReadTotal < kParamsPerBlock ? channel.ParamReadTotal : kParamsPerBlock;
  }
  PutParamHead(channel, utype, data);
  data[5] = static_cast<uint8_t>(count);
  return !(utype == UT_RPARLIST && channel.ParamReadTotal > kMaxRealParams);
}

bool PutParamWriteBlock(Channel& channel, Dcb* dcb, uint8_t* data, int16_t& length) {
  const int32_t utype = dcb->utype;
  if (NeedsSetUp(channel, channel.ParamWriteActive, dcb)) SetUpParamWrite(channel, dcb);
  PutParamHead(channel, utype, data);
  int count = 1;
  if (!IsSingleParameter(utype)) {
    count = channel.ParamWriteTotal + 1 - channel.ParamNext;
    if (count < 0) count = 0;
    if (count > kParamsPerBlock) count = kParamsPerBlock;
  }
  count = WriteParamValues(channel, dcb, count, data, length);
  data[5] = static_cast<uint8_t>(count);
  return count != 0 && !(utype == UT_RPARLIST && count > kMaxRealParams);
}

ParamAnswer TakeParamReadAnswer(Channel& channel, const Dcb* dcb, const uint8_t* data, int length) {
  int next = 0;
  if (!StoreParameterValues(channel, dcb, data, length, next)) return ParamAnswer::Refused;
  channel.ParamNext = static_cast<uint8_t>(next);
  channel.ParamRetries = static_cast<int16_t>(Info().retryCount);
  // Parameters are numbered from 1: the transfer is whole when the last one has arrived.
  return IsSingleParameter(dcb->utype) || next > channel.ParamReadTotal ? ParamAnswer::Whole : ParamAnswer::More;
}

bool UseParamRetry(Channel& channel) {
  if (channel.ParamRetries <= 0) return false;
  channel.ParamRetries = static_cast<int16_t>(channel.ParamRetries - 1);
  return true;
}

// ParamNext was moved on by a whole block when the block was encoded, and it is a byte: the block
// just confirmed began one block before it (modulo 256), and it was the last one when it reached
// past ParamWriteTotal.
bool ParamWriteDone(const Channel& channel, const Dcb* dcb) {
  if (dcb != nullptr && IsSingleParameter(dcb->utype)) return true;
  const int blockStart = static_cast<uint8_t>(channel.ParamNext - kParamsPerBlock);
  return blockStart + kParamsPerBlock > channel.ParamWriteTotal;
}

bool HoldsParamValue(const Dcb& dcb) {
  switch (dcb.dataType) {
    case DT_TEXT:
      return true;
    case DT_BITS:
    case DT_INT16:
      return dcb.utype == UT_ISD;
    case DT_REAL:
      return dcb.utype == UT_RSD;
    default:
      return false;
  }
}

int16_t ParamValueToHost(Channel& channel, Dcb* dcb) {
  if (dcb->dataType == DT_TEXT) return TextToHost(channel, dcb);
  if (dcb->dataType == DT_REAL) {
    return WriteHostReal(dcb, BigEndian32(channel.ParamBytes)) ? NO_ERROR : DRIVER_BAD_DATA_TYPE;
  }
  const uint8_t bytes[2] = {channel.ParamBytes[0], 0};
  return WriteHostBytes(dcb, bytes, 2) ? NO_ERROR : DRIVER_BAD_DATA_TYPE;
}

void EndParameterTransfer(Channel& channel) {
  channel.ParamReadActive = 0;
  channel.ParamWriteActive = 0;
  channel.ParamOwner = nullptr;
}

void EndParameterWrite(Channel& channel) {
  channel.ParamNext = 0;
  channel.ParamSetId1 = 0;
  EndParameterTransfer(channel);
}

void EndParameterTransferOf(Channel& channel, const Dcb* dcb) {
  if (channel.ParamOwner == dcb) EndParameterTransfer(channel);
}

void DisownParameterTransfer(Channel& channel, const Dcb* dcb) {
  if (channel.ParamOwner == dcb) channel.ParamOwner = nullptr;
}

}  // namespace qv
