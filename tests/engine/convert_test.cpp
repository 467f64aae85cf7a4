/*
 * Checks how values travel between a channel's cached records and a host request's buffer, in both
 * directions, and how a request is completed. A test puts raw bytes into the cached words or
 * parameter areas, builds a Dcb with Request, calls one conversion, then compares the result with
 * the bytes written. Output areas are filled with a marker beforehand, so a write beyond the
 * expected bytes shows up. ValueToHost answers 0 or 24 here, while ValueToUnit answers the number
 * of bytes produced, 0 when it refuses. The completion tests pass their Dcb through the fake host
 * first, so that it is really queued.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/completion.h"
#include "engine/convert.h"
#include "engine/host_buffer.h"
#include "engine/intake.h"
#include "engine_support.h"
#include "host/codes.h"
#include "text/three_digits.h"

using namespace qvtest;
using namespace enginetest;

namespace {

// The expected strings spell this byte as "EE", so a change here has to be made in them too.
constexpr uint8_t kFill = 0xEE;

class ConvertTest : public ::testing::Test {
 protected:
  // The unit sits at record index 0, which is the unitIndex the tests hand to Request; address 12
  // plays no part in finding its cached words.
  void SetUp() override {
    channel = &OpenChannel(host);
    unit = &BindUnit(*channel, 0, 12);
    std::memset(buffer, kFill, sizeof buffer);
  }

  std::string BufferHex(size_t count) const { return Hex(buffer, count); }
  // Reads up to the first NUL. The fill contains none, so call this only where the conversion is
  // expected to have written a terminator; otherwise the read runs off the array.
  std::string BufferText() const { return std::string(reinterpret_cast<const char*>(buffer)); }

  FakeHost host;
  qv::Channel* channel = nullptr;
  qv::Unit* unit = nullptr;
  // Tests that pass a bufLen of 600 rely on this exact size.
  uint8_t buffer[600];
};

// Stores the bits high byte first, the order in which the parameter areas hold a real: 0x41200000
// becomes 41 20 00 00.
void PutReal(uint8_t* at, uint32_t bits) {
  at[0] = static_cast<uint8_t>(bits >> 24);
  at[1] = static_cast<uint8_t>(bits >> 16);
  at[2] = static_cast<uint8_t>(bits >> 8);
  at[3] = static_cast<uint8_t>(bits);
}

// Copies the representation instead of converting the value, so 1.5f gives 0x3FC00000 and not 1.
uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A cached word is held high byte first and turned round for the host: 12 34 arrives as 34 12.
// UT_ISD takes its value from ParamBytes[0], widened with a zero byte, and ignores the word index;
// that is why index 250, refused for cached words, succeeds there.
TEST_F(ConvertTest, WordsReachTheHostLowByteFirst) {
  SetWord(*unit, 7, 0x12, 0x34, qv::WORD_VALID);
  SetWord(*unit, 8, 0xAB, 0xCD, 0);  // the valid flag is not consulted for 16-bit values
  channel->ParamBytes[0] = 0x5A;
  struct Case {
    int32_t utype;
    int8_t dataType;
    uint8_t word;
    const char* host;
  } cases[] = {
      {qv::UT_INTEGERPOLLED, qv::DT_INT16, 7, "34 12"}, {qv::UT_DIGITALPOLLED, qv::DT_BITS, 7, "34 12"},
      {qv::UT_INTEGEREVENT, qv::DT_INT16, 8, "CD AB"},  {qv::UT_ISD, qv::DT_INT16, 7, "5A 00"},
      {qv::UT_ISD, qv::DT_BITS, 250, "5A 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "utype " << c.utype << " word " << int(c.word));
    std::memset(buffer, kFill, sizeof buffer);
    Dcb dcb = Request(*channel, 4, 0, c.utype, c.dataType, c.word, buffer, 2);
    EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 0);
    // The third byte must still be the fill, which shows that exactly two bytes were written.
    EXPECT_EQ(BufferHex(3), std::string(c.host) + " EE");
  }
}

// Words 10 and 11 together hold 3F 80 00 00, which is 1.0 and reaches the host as 00 00 80 3F. The
// other two cases clear the valid flag of the first word and of the second in turn; either one is
// enough for result 24.
TEST_F(ConvertTest, RealsNeedBothWordsValid) {
  SetWord(*unit, 10, 0x3F, 0x80, qv::WORD_VALID);
  SetWord(*unit, 11, 0x00, 0x00, qv::WORD_VALID);
  SetWord(*unit, 20, 0x40, 0x20, 0);
  SetWord(*unit, 21, 0x00, 0x00, qv::WORD_VALID);
  // The second word was never read: the real is not valid (its first word alone says nothing).
  SetWord(*unit, 30, 0xC0, 0x00, qv::WORD_VALID | qv::WORD_EVENT);
  SetWord(*unit, 31, 0x00, 0x00, 0);
  struct Case {
    uint8_t word;
    int16_t result;
    const char* host;
  } cases[] = {{10, 0, "00 00 80 3F"}, {20, 24, "00 00 20 40"}, {30, 24, "00 00 00 C0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.word));
    std::memset(buffer, kFill, sizeof buffer);
    // The counter runs on across the cases, so each case compares against its own starting value.
    uint32_t conversions = host.ConvertFloatCalls;
    Dcb dcb = Request(*channel, 4, 0, qv::UT_REALPOLLED, qv::DT_REAL, c.word, buffer, 4);
    EXPECT_EQ(qv::ValueToHost(*channel, &dcb), c.result);
    // The host buffer is written whether or not the value is valid.
    EXPECT_EQ(BufferHex(5), std::string(c.host) + " EE");
    EXPECT_EQ(host.ConvertFloatCalls, conversions + 1);
  }
}

// The four bytes start at ParamBytes[0]. Word index 249 would be refused for a cached real, so
// success also shows that the index is not used for this unit type.
TEST_F(ConvertTest, SelectedRealParameterComesFromTheParameterBytes) {
  PutReal(channel->ParamBytes, 0x41200000);  // 10.0
  Dcb dcb = Request(*channel, 4, 0, qv::UT_RSD, qv::DT_REAL, 249, buffer, 4);
  EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 0);
  EXPECT_EQ(BufferHex(4), "00 00 20 41");
}

// The cache holds words 0 to 249. The address byte can name up to 255, so the indexes 250 to 255
// have to be caught before anything is read or written.
TEST_F(ConvertTest, WordIndexesPastTheCacheAreRefusedWithoutTouchingMemory) {
  SetWord(*unit, 248, 0x3F, 0x80, qv::WORD_VALID);
  SetWord(*unit, 249, 0x00, 0x00, qv::WORD_VALID);
  for (int word = 250; word <= 255; ++word) {
    for (int8_t dataType : {qv::DT_BITS, qv::DT_INT16, qv::DT_REAL}) {
      SCOPED_TRACE(testing::Message() << "word " << word << " data type " << int(dataType));
      Dcb dcb = Request(*channel, 4, 0, qv::UT_INTEGERPOLLED, dataType, static_cast<uint8_t>(word), buffer, 4);
      EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 24);
      EXPECT_EQ(BufferHex(4), "EE EE EE EE");
    }
    // A bit write merges into the cached word: there is none.
    uint8_t host[2] = {1, 0};
    // Bit 3 with a count of 1 and two host bytes is a valid bit write in itself, so the word index
    // is the one reason left for producing nothing.
    Dcb bits = Request(*channel, 5, 0, qv::UT_DIGITALPOLLED, qv::DT_BITS, static_cast<uint8_t>(word), host, 2, 3);
    bits.ucnt = 1;
    uint8_t out[2] = {kFill, kFill};
    EXPECT_EQ(qv::ValueToUnit(*channel, &bits, out), 0);
    EXPECT_EQ(Hex(out, 2), "EE EE");
  }
  // A real at 249 would take its second half from a word that does not exist.
  Dcb real = Request(*channel, 4, 0, qv::UT_REALEVENT, qv::DT_REAL, 249, buffer, 4);
  EXPECT_EQ(qv::ValueToHost(*channel, &real), 24);
  EXPECT_EQ(BufferHex(4), "EE EE EE EE");
  // At 248 both words exist.
  real.uaddr = 248 << 8;
  EXPECT_EQ(qv::ValueToHost(*channel, &real), 0);
  EXPECT_EQ(BufferHex(4), "00 00 80 3F");
}

// A 16-bit value needs a bufLen of 2 and a real needs 4; anything shorter, zero or negative gives
// 24 and not even a partial value. The width follows the data type and not the unit type: DT_REAL
// on UT_INTEGERPOLLED takes words 1 and 2, 12 34 56 78, and delivers 78 56 34 12.
TEST_F(ConvertTest, BinaryValuesAreAllOrNothingWithinBufLen) {
  SetWord(*unit, 1, 0x12, 0x34, qv::WORD_VALID);
  SetWord(*unit, 2, 0x56, 0x78, qv::WORD_VALID);
  struct Case {
    int8_t dataType;
    int16_t bufLen;
    int16_t result;
    const char* host;
  } cases[] = {
      {qv::DT_INT16, 1, 24, "EE EE EE EE EE"},  {qv::DT_INT16, 0, 24, "EE EE EE EE EE"},
      {qv::DT_INT16, -4, 24, "EE EE EE EE EE"}, {qv::DT_INT16, 2, 0, "34 12 EE EE EE"},
      {qv::DT_REAL, 3, 24, "EE EE EE EE EE"},   {qv::DT_REAL, 4, 0, "78 56 34 12 EE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "data type " << int(c.dataType) << " bufLen " << c.bufLen);
    std::memset(buffer, kFill, sizeof buffer);
    Dcb dcb = Request(*channel, 4, 0, qv::UT_INTEGERPOLLED, c.dataType, 1, buffer, c.bufLen);
    EXPECT_EQ(qv::ValueToHost(*channel, &dcb), c.result);
    EXPECT_EQ(BufferHex(5), c.host);
  }
  // A missing buffer is refused with 24 although bufLen is large enough, whereas a missing Dcb
  // counts as nothing to do and gives 0.
  Dcb noBuffer = Request(*channel, 4, 0, qv::UT_INTEGERPOLLED, qv::DT_INT16, 1, nullptr, 2);
  EXPECT_EQ(qv::ValueToHost(*channel, &noBuffer), 24);
  EXPECT_EQ(qv::ValueToHost(*channel, nullptr), 0);
}

TEST_F(ConvertTest, RefusedDataAndUnitTypes) {
  SetWord(*unit, 1, 0x12, 0x34, qv::WORD_VALID);
  struct Case {
    int32_t utype;
    int8_t dataType;
  } cases[] = {{qv::UT_INTEGERPOLLED, 3},           {qv::UT_INTEGERPOLLED, 4},  {qv::UT_INTEGERPOLLED, 5},
               {qv::UT_INTEGERPOLLED, 6},           {qv::UT_INTEGERPOLLED, -1}, {qv::UT_INTEGERPOLLED, 8},
               {qv::UT_INTEGERPOLLED, qv::DT_TEXT}, {qv::UT_ISD, qv::DT_TEXT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "utype " << c.utype << " data type " << int(c.dataType));
    // A bufLen of 8 has room for the widest binary value, so a refusal cannot come from the
    // length.
    Dcb dcb = Request(*channel, 4, 0, c.utype, c.dataType, 1, buffer, 8);
    EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 24);
    EXPECT_EQ(BufferHex(4), "EE EE EE EE");
    uint8_t out[4] = {kFill, kFill, kFill, kFill};
    // The same Dcb is tried in the other direction, where a refusal shows as 0 bytes produced and
    // not as code 24.
    EXPECT_EQ(qv::ValueToUnit(*channel, &dcb, out), 0);
    EXPECT_EQ(Hex(out, 4), "EE EE EE EE");
  }
}

// UT_IPAR writes three digits per value without separators, while the list types end each value
// with a semicolon. Whole reals keep their point, so 10.0 becomes "10." and 0.0 becomes "0.". The
// number of values comes from byte 0 of the address.
TEST_F(ConvertTest, ParameterTexts) {
  struct Case {
    int32_t utype;
    std::vector<uint8_t> bytes;  // ParamBytes from position 1
    std::vector<float> reals;    // ParamReals values 1..
    uint8_t count;
    const char* text;
  } cases[] = {
      {qv::UT_IPAR, {7, 0, 255}, {}, 3, "007000255"},
      {qv::UT_IPAR, {}, {}, 0, ""},
      {qv::UT_IPARLIST, {1, 20}, {}, 2, "1;20;"},
      {qv::UT_RPARLIST, {}, {1.5f, 10.0f}, 2, "1.5;10.;"},
      {qv::UT_RPARLIST, {}, {2.5f}, 1, "2.5;"},
      {qv::UT_RPARLIST, {}, {3.0f}, 1, "3.;"},
      {qv::UT_RPARLIST, {}, {0.0f}, 1, "0.;"},
      {qv::UT_RPARLIST, {}, {0.1234f}, 1, "0.1234;"},
      {qv::UT_RPARLIST, {}, {-0.5f, 100.25f, 0.0f}, 3, "-0.5;100.25;0.;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::memset(buffer, kFill, sizeof buffer);
    for (size_t i = 0; i < c.bytes.size(); ++i) channel->ParamBytes[i + 1] = c.bytes[i];
    // The first real starts at byte 1 of ParamReals, the second at byte 5, and so on in steps of
    // four.
    for (size_t k = 0; k < c.reals.size(); ++k) PutReal(channel->ParamReals + 1 + 4 * k, BitsOf(c.reals[k]));
    Dcb dcb = Request(*channel, 4, 0, c.utype, qv::DT_TEXT, 0, buffer, 100, c.count);
    EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 0);
    EXPECT_EQ(BufferText(), c.text);
    // The terminator is the last byte written: "1;20;" fills 0 to 4, its NUL is at 5, and byte 6
    // keeps the fill.
    EXPECT_EQ(buffer[std::strlen(c.text) + 1], kFill);
  }
}

// Not even a terminator is written here, unlike UT_IPAR with a count of 0, which yields an empty
// string. The check therefore looks at raw bytes and not at BufferText.
TEST_F(ConvertTest, AnEmptyIntegerListWritesNothingAtAll) {
  Dcb dcb = Request(*channel, 4, 0, qv::UT_IPARLIST, qv::DT_TEXT, 0, buffer, 100, 0);
  EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 0);
  EXPECT_EQ(BufferHex(2), "EE EE");
}

// Text, unlike binary values, is cut to fit and still reported as 0. The terminator counts towards
// bufLen: three UT_IPAR values need 10 bytes, so with 9 the last digit is lost, and with 5 only
// "0010" remains.
TEST_F(ConvertTest, LongestParameterTextsAreCutToTheHostBuffer) {
  // Each byte equals its own position, so the end of a text tells which value was the last one
  // read.
  for (int i = 1; i <= 126; ++i) channel->ParamBytes[i] = static_cast<uint8_t>(i);
  struct Case {
    int32_t utype;
    uint8_t count;
    int16_t bufLen;
    const char* text;
  } cases[] = {
      {qv::UT_IPAR, 3, 5, "0010"},    {qv::UT_IPAR, 3, 10, "001002003"}, {qv::UT_IPAR, 3, 9, "00100200"},
      {qv::UT_IPARLIST, 3, 4, "1;2"}, {qv::UT_IPARLIST, 3, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.utype << " bufLen " << c.bufLen);
    std::memset(buffer, kFill, sizeof buffer);
    Dcb dcb = Request(*channel, 4, 0, c.utype, qv::DT_TEXT, 0, buffer, c.bufLen, c.count);
    EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 0);
    EXPECT_EQ(BufferText(), c.text);
    EXPECT_EQ(buffer[c.bufLen], kFill);  // nothing at or past bufLen
  }
  // With a bufLen of 0 there is no room for the terminator either, so nothing is written and the
  // result is still 0.
  Dcb none = Request(*channel, 4, 0, qv::UT_IPAR, qv::DT_TEXT, 0, buffer, 0, 3);
  std::memset(buffer, kFill, sizeof buffer);
  EXPECT_EQ(qv::ValueToHost(*channel, &none), 0);
  EXPECT_EQ(BufferHex(1), "EE");

  // Full length: 126 values of three digits and the NUL; 80 list values at most.
  std::memset(buffer, kFill, sizeof buffer);
  // The request asks for 200 values but gets 126, that is 378 digits; the substring from 372 holds
  // the last two groups.
  Dcb ipar = Request(*channel, 4, 0, qv::UT_IPAR, qv::DT_TEXT, 0, buffer, 600, 200);
  EXPECT_EQ(qv::ValueToHost(*channel, &ipar), 0);
  EXPECT_EQ(BufferText().size(), 378u);
  EXPECT_EQ(BufferText().substr(372), "125126");
  std::memset(buffer, kFill, sizeof buffer);
  Dcb list = Request(*channel, 4, 0, qv::UT_IPARLIST, qv::DT_TEXT, 0, buffer, 600, 200);
  EXPECT_EQ(qv::ValueToHost(*channel, &list), 0);
  EXPECT_EQ(BufferText().substr(BufferText().size() - 6), "79;80;");
}

// The table holds 63 reals in bytes 1 to 252. The request asks for 80, so a missing limit would
// show as a 64th semicolon.
TEST_F(ConvertTest, RealListReadsNoValuePastTheParameterTable) {
  for (int k = 1; k <= 63; ++k) PutReal(channel->ParamReals + 1 + 4 * (k - 1), BitsOf(static_cast<float>(k)));
  channel->ParamSetId1 = 0x41;  // the bytes behind the table
  Dcb dcb = Request(*channel, 4, 0, qv::UT_RPARLIST, qv::DT_TEXT, 0, buffer, 600, 80);
  EXPECT_EQ(qv::ValueToHost(*channel, &dcb), 0);
  const std::string text = BufferText();
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 63);
  EXPECT_EQ(text.substr(text.size() - 8), "62.;63.;");
}

// The count lies in ucnt and the first bit in address byte 0. Bits outside the range keep their
// cached value: FF FF with 5 written to bits 0 to 3 gives FF F5. A range may end at bit 16 but not
// pass it: bit 15 with count 2 is refused, while bit 16 with count 0 produces the word unchanged.
TEST_F(ConvertTest, BitWrites) {
  struct Case {
    uint8_t high, low;
    uint8_t bit;
    int16_t bits;
    uint16_t hostValue;
    uint8_t produced;
    const char* payload;
  } cases[] = {
      {0x00, 0x00, 3, 1, 1, 2, "00 08"},   {0x00, 0x00, 12, 1, 1, 2, "10 00"},
      {0x00, 0x00, 15, 2, 3, 0, "EE EE"},  {0x00, 0x00, 8, 8, 0xFF, 2, "FF 00"},
      {0xFF, 0xFF, 0, 4, 0x5, 2, "FF F5"}, {0x12, 0x34, 0, 16, 0xBEEF, 2, "BE EF"},
      {0x00, 0x00, 15, 1, 1, 2, "80 00"},  {0xAB, 0xCD, 16, 0, 1, 2, "AB CD"},
      {0x00, 0x00, 16, 1, 1, 0, "EE EE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bit " << int(c.bit) << " count " << c.bits);
    SetWord(*unit, 40, c.high, c.low, qv::WORD_VALID);
    // The host hands its value in low byte first.
    uint8_t host[2] = {static_cast<uint8_t>(c.hostValue), static_cast<uint8_t>(c.hostValue >> 8)};
    Dcb dcb = Request(*channel, 5, 0, qv::UT_DIGITALPOLLED, qv::DT_BITS, 40, host, 2, c.bit);
    dcb.ucnt = c.bits;
    uint8_t out[2] = {kFill, kFill};
    EXPECT_EQ(qv::ValueToUnit(*channel, &dcb, out), c.produced);
    EXPECT_EQ(Hex(out, 2), c.payload);
    // The cached word is a copy's source, not changed.
    EXPECT_EQ(Hex(unit->Words[40], 2), Hex(std::vector<uint8_t>{c.high, c.low}));
  }
}

// The output is the cached word itself, so its old content must be read before it is overwritten.
// Bit 9 joins bit 0: 00 01 becomes 02 01.
TEST_F(ConvertTest, BitWriteIntoTheCachedWordItself) {
  SetWord(*unit, 3, 0x00, 0x01, qv::WORD_VALID);
  uint8_t host[2] = {1, 0};
  Dcb dcb = Request(*channel, 5, 0, qv::UT_DIGITALEVENT, qv::DT_BITS, 3, host, 2, 9);
  dcb.ucnt = 1;
  EXPECT_EQ(qv::ValueToUnit(*channel, &dcb, unit->Words[3]), 2);
  EXPECT_EQ(Hex(unit->Words[3], 2), "02 01");
}

// The host's low-byte-first values are turned round for the unit: 34 12 goes out as 12 34. A
// bufLen below the value's width produces nothing, and that includes a bit write, which needs two
// host bytes even for a single bit.
TEST_F(ConvertTest, ValuesToTheUnitAreReversedAndNeedTheirHostBytes) {
  struct Case {
    int8_t dataType;
    std::vector<uint8_t> host;
    int16_t bufLen;
    uint8_t produced;
    const char* payload;
  } cases[] = {
      {qv::DT_INT16, {0x34, 0x12}, 2, 2, "12 34 EE EE"}, {qv::DT_REAL, {0x00, 0x00, 0x80, 0x3F}, 4, 4, "3F 80 00 00"},
      {qv::DT_INT16, {0x34, 0x12}, 1, 0, "EE EE EE EE"}, {qv::DT_REAL, {0x00, 0x00, 0x80, 0x3F}, 3, 0, "EE EE EE EE"},
      {qv::DT_BITS, {0x01, 0x00}, 1, 0, "EE EE EE EE"},  {qv::DT_TEXT, {'1', 0}, 2, 0, "EE EE EE EE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "data type " << int(c.dataType) << " bufLen " << c.bufLen);
    // Request takes a pointer to writable memory, so the constant case is copied first.
    std::vector<uint8_t> host = c.host;
    Dcb dcb = Request(*channel, 5, 0, qv::UT_INTEGERPOLLED, c.dataType, 5, host.data(), c.bufLen);
    dcb.ucnt = 1;
    uint8_t out[4] = {kFill, kFill, kFill, kFill};
    EXPECT_EQ(qv::ValueToUnit(*channel, &dcb, out), c.produced);
    EXPECT_EQ(Hex(out, 4), c.payload);
  }
}

// A character that is no digit counts as 0 in its place, and the sum is kept modulo 256: "5 7" is
// 507, which leaves 251, and "999" leaves 231.
TEST(ParseDecimal3Test, ThreeDigitsOnAnUnsignedByte) {
  struct Case {
    const char* text;
    uint8_t value;
  } cases[] = {{"012", 12}, {"1a2", 102}, {"x  ", 0},   {"999", 231},
               {"256", 0},  {"255", 255}, {"5 7", 251}, {"-12", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qv::text::ParseDecimal3(c.text), c.value);
  }
}

TEST(FormatDecimal3GroupsTest, EachByteInThreeDigitsAndATerminator) {
  const uint8_t bytes[] = {0, 7, 42, 100, 255};
  // Fifteen digits, the terminator at index 15 and one marker at index 16 that must survive.
  char out[3 * 5 + 2];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(qv::text::FormatDecimal3Groups(bytes, 5, out), 15);
  EXPECT_STREQ(out, "000007042100255");
  EXPECT_EQ(out[16], 'x');
  // Groups follow each other without a separator, so the parser must stop after three characters
  // by itself.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(qv::text::ParseDecimal3(out + 3 * i), bytes[i]);
  EXPECT_EQ(qv::text::FormatDecimal3Groups(bytes, 0, out), 0);
  EXPECT_STREQ(out, "");
}

class ValueListTest : public ConvertTest {
 protected:
  // Runs one parse on fresh buffers. The host buffer is zeroed, not filled, so the text is
  // followed by a NUL; it must fit in 600 bytes. A negative bufLen stands for the text with its
  // terminator, so negative lengths cannot be tested through this helper.
  uint8_t Parse(int32_t utype, const std::string& text, uint8_t maxCount, int skip = 0, int16_t bufLen = -1) {
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, text.data(), text.size());
    std::memset(out, kFill, sizeof out);
    Dcb dcb = Request(*channel, 5, 0, utype, qv::DT_TEXT, 0, buffer,
                      bufLen >= 0 ? bufLen : static_cast<int16_t>(text.size() + 1));
    return qv::ParseValueList(&dcb, maxCount, out, skip);
  }
  uint8_t out[400];
};

// A comma serves as decimal point, so "2,5" becomes 40 20 00 00. The empty third field ends the
// list and the 7 is never reached.
TEST_F(ValueListTest, RealListStopsAtTheEmptyField) {
  EXPECT_EQ(Parse(qv::UT_RPARLIST, "1;2,5;;7", 21), 2);
  EXPECT_EQ(Hex(out, 9), "3F 80 00 00 40 20 00 00 EE");
}

// Values keep their low byte: -1 gives FF and 300 gives 2C. A field without a number counts as 0
// and still takes a place, whereas an empty field ends the list. Fields of 32 characters or more
// also become 0, and parsing goes on behind them.
TEST_F(ValueListTest, IntegerFields) {
  struct Case {
    std::string text;
    uint8_t maxCount;
    uint8_t count;
    const char* values;
  } cases[] = {
      {"1;2;3", 21, 3, "01 02 03 EE"},
      {"1;2;3", 2, 2, "01 02 EE EE"},
      {" 7;+8;-1;300;abc;9x", 21, 6, "07 08 FF 2C 00 09 EE"},
      {"4;5;", 21, 2, "04 05 EE EE"},
      {";4", 21, 0, "EE EE"},
      {"", 21, 0, "EE EE"},
      {"2,9;3", 21, 2, "02 03 EE"},
      {std::string(40, '9') + ";6", 21, 2, "00 06 EE"},
      {std::string(30, '0') + "7;6", 21, 2, "07 06 EE"},  // 31 characters
      {std::string(31, '0') + "7;6", 21, 2, "00 06 EE"},  // 32 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(qv::UT_IPARLIST, c.text, c.maxCount), c.count);
    // The length compared comes from the expected string, whose trailing EE shows that nothing
    // follows the last value.
    EXPECT_EQ(Hex(out, qvtest::FromHex(c.values).size()), c.values);
  }
}

// The overlong field keeps its four bytes, as 0.0, so that -2 still lands in the third place.
TEST_F(ValueListTest, AFortyCharacterRealFieldCountsAsZero) {
  EXPECT_EQ(Parse(qv::UT_RPARLIST, "1.5;" + std::string(40, '7') + ";-2", 5), 3);
  EXPECT_EQ(Hex(out, 13), "3F C0 00 00 00 00 00 00 C0 00 00 00 EE");
}

// The last argument is the number of values to pass over. With 25 values in blocks of 21, the
// second block yields 22 to 25, in hex 16 to 19.
TEST_F(ValueListTest, LaterBlocksStartAfterTheValuesAlreadyTaken) {
  std::string text;
  for (int value = 1; value <= 25; ++value) text += std::to_string(value) + ";";
  EXPECT_EQ(Parse(qv::UT_IPARLIST, text, 21, 0), 21);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[20], 21);
  // The second block of a list write takes values 22 on.
  EXPECT_EQ(Parse(qv::UT_IPARLIST, text, 21, 21), 4);
  EXPECT_EQ(Hex(out, 5), "16 17 18 19 EE");
  EXPECT_EQ(Parse(qv::UT_IPARLIST, text, 21, 25), 0);
  EXPECT_EQ(Parse(qv::UT_IPARLIST, "1;;3;4", 21, 2), 0);  // the empty field ends the list
}

// A field cut by bufLen is parsed as far as it reaches: "15;2" with a length of 1 gives the value
// 1.
TEST_F(ValueListTest, TheTextIsReadOnlyWithinBufLen) {
  // No NUL within bufLen: the list ends where the host buffer ends.
  EXPECT_EQ(Parse(qv::UT_IPARLIST, "1;2;3", 21, 0, 3), 2);
  EXPECT_EQ(Hex(out, 3), "01 02 EE");
  EXPECT_EQ(Parse(qv::UT_IPARLIST, "15;2", 21, 0, 1), 1);
  EXPECT_EQ(Hex(out, 2), "01 EE");
  EXPECT_EQ(Parse(qv::UT_IPARLIST, "15;2", 21, 0, 0), 0);
}

TEST_F(ValueListTest, OtherUnitTypesCountButWriteNothing) {
  EXPECT_EQ(Parse(qv::UT_IPAR, "1;2", 21), 2);
  EXPECT_EQ(Hex(out, 2), "EE EE");
}

TEST_F(ConvertTest, HostTextHelpers) {
  // The literal is eight bytes long with its own terminator; the embedded NUL ends the text at 3
  // although bufLen covers everything.
  std::memcpy(buffer, "abc\0def", 8);
  Dcb dcb = Request(*channel, 5, 0, qv::UT_PROGRAM, qv::DT_TEXT, 0, buffer, 8);
  EXPECT_EQ(qv::HostTextLength(&dcb), 3);
  dcb.bufLen = 2;
  EXPECT_EQ(qv::HostTextLength(&dcb), 2);
  dcb.bufLen = -1;
  EXPECT_EQ(qv::HostTextLength(&dcb), 0);
  dcb.buf = nullptr;
  dcb.bufLen = 8;
  EXPECT_EQ(qv::HostTextLength(&dcb), 0);
  EXPECT_EQ(qv::WriteHostText(&dcb, "x"), 0);
  const uint8_t bytes[2] = {1, 2};
  EXPECT_FALSE(qv::WriteHostBytes(&dcb, bytes, 2));

  std::memset(buffer, kFill, sizeof buffer);
  dcb.buf = buffer;
  dcb.bufLen = 4;
  // One byte is kept for the terminator, so a bufLen of 4 takes "hel", and the return value does
  // not count the NUL.
  EXPECT_EQ(qv::WriteHostText(&dcb, "hello"), 3);
  EXPECT_EQ(BufferHex(5), "68 65 6C 00 EE");
  // The source has two bytes, so asking for five relies on the length check coming before any
  // copying.
  EXPECT_FALSE(qv::WriteHostBytes(&dcb, bytes, 5));
  EXPECT_TRUE(qv::WriteHostBytes(&dcb, bytes, 2));
  EXPECT_EQ(BufferHex(3), "01 02 6C");
}

class CompleteDcbTest : public ConvertTest {};

// Completion removes the Dcb from the queue, lowers the outstanding count, records the code in
// both the channel and the Dcb, and notifies the host once.
TEST_F(CompleteDcbTest, TakesTheDcbOutAndReplies) {
  Dcb dcb = Request(*channel, 4, 0, qv::UT_INTEGERPOLLED, qv::DT_INT16, 1, buffer, 2);
  FakeHost::Call(dcb);
  ASSERT_EQ(FakeHost::QueueContents(channel->Queue).size(), 1u);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 1);
  host.SetNow(host.Now() + 40);
  qv::CompleteDcb(*channel, &dcb, 21, "TimeOut/ORT_DCB");
  EXPECT_TRUE(FakeHost::QueueContents(channel->Queue).empty());
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  EXPECT_EQ(channel->LastError, 21);
  EXPECT_EQ(dcb.driverError, 21);
  EXPECT_EQ(dcb.hostError, 8200);
  EXPECT_EQ(dcb.pending, 0);
  EXPECT_EQ(dcb.timeStamp, 40u);
  ASSERT_EQ(host.completions.size(), 1u);
  EXPECT_EQ(host.completions[0], &dcb);
}

// The cancel has already taken the Dcb out, so completing it must neither touch it, notify the
// host, nor lower the count below 0. The channel's LastError is still updated to 30.
TEST_F(CompleteDcbTest, ADcbNoLongerQueuedIsLeftAlone) {
  Dcb dcb = Request(*channel, 4, 0, qv::UT_INTEGERPOLLED, qv::DT_INT16, 1, buffer, 2);
  FakeHost::Call(dcb);
  // CancelUnit hands in the queued Dcb itself.
  dcb.cmd = 7;
  FakeHost::Call(dcb);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  dcb.driverError = 0;
  const Dcb before = dcb;
  qv::CompleteDcb(*channel, &dcb, 30, "RequestTimer/SENT");
  EXPECT_EQ(std::memcmp(&before, &dcb, sizeof dcb), 0);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  EXPECT_EQ(channel->LastError, 30);
  EXPECT_TRUE(host.completions.empty());
  // Without a Dcb only the trace happens.
  channel->LastError = 5;
  qv::CompleteDcb(*channel, nullptr, 30, "RequestTimer/SENT");
  EXPECT_EQ(channel->LastError, 5);
}

}  // namespace
