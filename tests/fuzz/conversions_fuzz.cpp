// The text and value conversions on their own: ParseDecimal3, ParseValueList, ValueToHost and
// ValueToUnit with any data type, unit type, address and buffer, HostTextLength, WriteHostText and
// WriteHostBytes. Every host buffer is a heap block of exactly bufLen bytes. Besides staying inside
// the buffers, the writers keep their promises (terminated text, all or nothing) and a 16-bit or real
// value written to a unit reads back unchanged.
#include <cstring>
#include <memory>
#include <vector>

#include "engine/convert.h"
#include "engine/host_buffer.h"
#include "fuzz_support.h"
#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "text/three_digits.h"

using namespace qvfuzz;

namespace {

constexpr int16_t kUnitRecords = 3;

// One host and one channel for the whole run: the conversions keep no state of their own between
// calls, and every field they read is set from the input before each call.
struct Fixture {
  Fixture() {
    const Dcb open = host.OpenChannel("COM1", kUnitRecords);
    if (open.driverError != 0) std::abort();
    channel = qv::ChannelAt(open.channel);
  }
  qvtest::FakeHost host;
  qv::Channel* channel = nullptr;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

// A host Dcb with a buffer of exactly bufLen bytes (none for 0 or less).
struct HostDcb {
  Dcb dcb{};
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;

  HostDcb(int16_t bufLen, const std::vector<uint8_t>& contents) {
    dcb.bufLen = bufLen;
    if (bufLen > 0) {
      size = static_cast<size_t>(bufLen);
      buffer.reset(new uint8_t[size]);
      std::memset(buffer.get(), 0, size);
      CopyInto(buffer.get(), contents, size);
      dcb.buf = buffer.get();
    }
  }
};

int16_t BufferLength(Input& in) {
  const uint8_t pick = in.Byte();
  if (pick < 64) return static_cast<int16_t>(pick) - 2;
  return static_cast<int16_t>(in.Word() % 1600);
}

void FillChannel(qv::Channel& channel, Input& in) {
  std::vector<uint8_t> bytes = in.Run(255);
  std::memset(channel.ParamBytes, 0, sizeof channel.ParamBytes);
  CopyInto(channel.ParamBytes, bytes, sizeof channel.ParamBytes);
  bytes = in.Run(255);
  std::memset(channel.ParamReals, 0, sizeof channel.ParamReals);
  CopyInto(channel.ParamReals, bytes, sizeof channel.ParamReals);
  for (int index = 0; index < kUnitRecords; ++index) {
    qv::Unit& unit = channel.Units[index];
    std::memset(&unit, 0, sizeof unit);
    unit.InUse = 1;
    unit.UnitAddress = static_cast<uint8_t>(index == 0 ? 0 : 4 + index);
  }
  // A few words of unit 1 with any content and flags.
  qv::Unit& unit = channel.Units[1];
  const int words = in.Below(8);
  for (int i = 0; i < words; ++i) {
    const int word = in.Byte() % qv::kUnitWords;
    unit.Words[word][0] = in.Byte();
    unit.Words[word][1] = in.Byte();
    unit.WordFlags[word] = in.Byte();
  }
}

void FillDcb(Dcb& dcb, Input& in) {
  const uint8_t typePick = in.Byte();
  dcb.utype = typePick < 240 ? kUnitTypes[typePick % kUnitTypeCount] : static_cast<int32_t>(in.Long());
  dcb.dataType = static_cast<int8_t>(in.Byte());
  dcb.uaddr = in.Long();
  const uint8_t unitPick = in.Byte();
  dcb.unitIndex =
      unitPick < 250 ? static_cast<int16_t>(unitPick % (kUnitRecords + 1)) : static_cast<int16_t>(in.Word());
  dcb.ucnt = static_cast<int16_t>(in.Word());
  dcb.cmd = static_cast<int8_t>(in.Byte());
}

void CheckTerminatedText(const HostDcb& host) {
  if (host.size == 0) return;
  QV_FUZZ_CHECK(std::memchr(host.buffer.get(), '\0', host.size) != nullptr);
}

void FuzzParseDecimal3(Input& in) {
  const std::vector<uint8_t> bytes = in.Take(3);
  std::unique_ptr<char[]> text(new char[3]());
  CopyInto(text.get(), bytes, 3);
  const uint8_t value = qv::text::ParseDecimal3(text.get());
  // Three digits give their number modulo 256.
  bool digits = bytes.size() == 3;
  int expected = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    digits = digits && bytes[i] >= '0' && bytes[i] <= '9';
    expected = expected * 10 + (bytes[i] - '0');
  }
  if (digits) QV_FUZZ_CHECK(value == static_cast<uint8_t>(expected));
}

void FuzzParseValueList(Input& in) {
  const uint8_t maxCount = in.Byte();
  const int skip = in.Below(6);
  const int32_t utype = (in.Byte() & 1) ? qv::UT_RPARLIST : qv::UT_IPARLIST;
  const int16_t bufLen = BufferLength(in);
  HostDcb host(bufLen, in.Run(255));
  host.dcb.utype = utype;
  // Room for maxCount values of four bytes, and not a byte more.
  const size_t room = static_cast<size_t>(maxCount) * 4;
  std::unique_ptr<uint8_t[]> out(new uint8_t[room == 0 ? 1 : room]);
  const uint8_t count = qv::ParseValueList(&host.dcb, maxCount, out.get(), skip);
  QV_FUZZ_CHECK(count <= maxCount);
}

void FuzzValueToHost(qv::Channel& channel, Input& in) {
  FillChannel(channel, in);
  const int16_t bufLen = BufferLength(in);
  HostDcb host(bufLen, {});
  if (host.size > 0) std::memset(host.buffer.get(), 0xA5, host.size);
  FillDcb(host.dcb, in);
  const int16_t code = qv::ValueToHost(channel, &host.dcb);
  QV_FUZZ_CHECK(code == qv::NO_ERROR || code == qv::DRIVER_BAD_DATA_TYPE);
  // A text answer is always terminated inside the buffer; only an empty integer list writes nothing.
  const bool emptyList = host.dcb.utype == qv::UT_IPARLIST && qv::AddressByte(host.dcb.uaddr, 0) == 0;
  if (code == qv::NO_ERROR && host.dcb.dataType == qv::DT_TEXT && !emptyList) CheckTerminatedText(host);
}

// A value written to a unit word and read back gives the host's bytes again.
void FuzzValueRoundTrip(qv::Channel& channel, Input& in) {
  FillChannel(channel, in);
  const bool real = in.Byte() & 1;
  const int width = real ? 4 : 2;
  const int16_t bufLen = static_cast<int16_t>(width + in.Below(3));
  HostDcb host(bufLen, in.Take(static_cast<size_t>(bufLen)));
  host.dcb.dataType = real ? qv::DT_REAL : qv::DT_INT16;
  host.dcb.utype = real ? qv::UT_REALPOLLED : qv::UT_INTEGERPOLLED;
  const int word = in.Below(qv::kUnitWords - 1);
  host.dcb.uaddr = static_cast<uint32_t>(word) << 8;
  host.dcb.unitIndex = 1;
  uint8_t* out = new uint8_t[4];
  const uint8_t count = qv::ValueToUnit(channel, &host.dcb, out);
  QV_FUZZ_CHECK(count == width);
  qv::Unit& unit = channel.Units[1];
  std::memcpy(unit.Words[word], out, 2);
  if (real) std::memcpy(unit.Words[word + 1], out + 2, 2);
  unit.WordFlags[word] = unit.WordFlags[word + 1] = qv::WORD_VALID;
  delete[] out;
  std::vector<uint8_t> written(host.buffer.get(), host.buffer.get() + width);
  std::memset(host.buffer.get(), 0xA5, host.size);
  QV_FUZZ_CHECK(qv::ValueToHost(channel, &host.dcb) == qv::NO_ERROR);
  QV_FUZZ_CHECK(std::memcmp(written.data(), host.buffer.get(), static_cast<size_t>(width)) == 0);
}

void FuzzValueToUnit(qv::Channel& channel, Input& in) {
  FillChannel(channel, in);
  const int16_t bufLen = BufferLength(in);
  HostDcb host(bufLen, in.Run(64));
  FillDcb(host.dcb, in);
  uint8_t* out = new uint8_t[4];
  const uint8_t count = qv::ValueToUnit(channel, &host.dcb, out);
  QV_FUZZ_CHECK(count == 0 || count == 2 || count == 4);
  delete[] out;
}

void FuzzHostText(Input& in) {
  const int16_t bufLen = BufferLength(in);
  const std::vector<uint8_t> original = in.Run(255);
  HostDcb host(bufLen, original);
  const int length = qv::HostTextLength(&host.dcb);
  QV_FUZZ_CHECK(length >= 0 && length <= (bufLen > 0 ? bufLen : 0));

  std::vector<uint8_t> textBytes = in.Run(255);
  std::string text(textBytes.begin(), textBytes.end());
  const std::string cut = text.c_str();  // up to the first NUL
  const int written = qv::WriteHostText(&host.dcb, text.c_str());
  if (bufLen < 1) {
    QV_FUZZ_CHECK(written == 0);
  } else {
    const size_t expected = std::min(cut.size(), static_cast<size_t>(bufLen - 1));
    QV_FUZZ_CHECK(written == static_cast<int>(expected));
    QV_FUZZ_CHECK(std::memcmp(host.buffer.get(), cut.data(), expected) == 0);
    QV_FUZZ_CHECK(host.buffer[expected] == '\0');
  }

  // The bytes in a block of their own (never empty, so its address is a real one).
  std::vector<uint8_t> bytes = in.Run(255);
  const int count = static_cast<int>(bytes.size()) - static_cast<int>(in.Below(2));
  bytes.push_back(0);
  if (host.size == 0) return;
  const std::vector<uint8_t> before(host.buffer.get(), host.buffer.get() + host.size);
  const bool all = qv::WriteHostBytes(&host.dcb, bytes.data(), count);
  QV_FUZZ_CHECK(all == (count >= 0 && bufLen >= count));
  if (!all) QV_FUZZ_CHECK(std::memcmp(before.data(), host.buffer.get(), host.size) == 0);
  if (all && count > 0) QV_FUZZ_CHECK(std::memcmp(bytes.data(), host.buffer.get(), static_cast<size_t>(count)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fixture = TheFixture();
  Input in(data, size);
  while (!in.empty()) {
    switch (in.Byte() % 6) {
      case 0:
        FuzzParseDecimal3(in);
        break;
      case 1:
        FuzzParseValueList(in);
        break;
      case 2:
        FuzzValueToHost(*fixture.channel, in);
        break;
      case 3:
        FuzzValueToUnit(*fixture.channel, in);
        break;
      case 4:
        FuzzValueRoundTrip(*fixture.channel, in);
        break;
      case 5:
        FuzzHostText(in);
        break;
    }
  }
  return 0;
}
