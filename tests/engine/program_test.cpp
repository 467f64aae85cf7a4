// Program texts and the store of program answers, the one reader of each.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/program_buffer.h"
#include "engine/program_text.h"
#include "engine_support.h"
#include "link/packet.h"
#include "records/channel.h"
#include "support/fake_host.h"
#include "support/program_buffers.h"
#include "text/three_digits.h"

using qv::ProgramTextStatus;
using qvtest::FromHex;
using qvtest::Hex;

namespace {

// Builds consecutive byte values as digit groups: Groups(2) gives "001002".
std::string Groups(int count, int first = 1) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  // The extra character takes the terminator that FormatDecimal3Groups writes; the resize below
  // then cuts the string to the returned length.
  std::string text(3 * bytes.size() + 1, '\0');
  text.resize(static_cast<size_t>(qv::text::FormatDecimal3Groups(bytes.data(), count, text.data())));
  return text;
}

// The header is three groups of three digits: address, count and code, so fewer than 9 characters
// are Short. Two data bytes need 9 + 6 = 15 characters, which is why 14 give CountPastText. That
// check comes before the one for untyped counts: 35 with only 34 groups present is reported as
// past the text.
TEST(ProgramTextTest, ReadsAddressCountCodeAndDataAndSaysWhatIsWrong) {
  struct Case {
    const char* what;
    std::string text;
    int characters;  // -1: the whole text
    ProgramTextStatus status;
    uint8_t address;
    int count;
    uint8_t code;
    std::vector<uint8_t> data;
  } cases[] = {
      {"two bytes", "005002015001002", -1, ProgramTextStatus::Whole, 5, 2, 15, {1, 2}},
      {"no data", "009000023", -1, ProgramTextStatus::Whole, 9, 0, 23, {}},
      {"shorter than its header", "00500201", -1, ProgramTextStatus::Short, 0, 0, 0, {}},
      {"a count past the text", "005003015001002", -1, ProgramTextStatus::CountPastText, 5, 3, 15, {}},
      {"the characters given end the text", "005002015001002999", 14, ProgramTextStatus::CountPastText, 5, 2, 15, {}},
      {"characters after the data are left", "005002015001002999", -1, ProgramTextStatus::Whole, 5, 2, 15, {1, 2}},
      {"the longest typed count", "005034015" + Groups(34), -1, ProgramTextStatus::Whole, 5, 34, 15, {}},
      {"a count no type byte codes", "005035015" + Groups(35), -1, ProgramTextStatus::CountUntyped, 5, 35, 15, {}},
      {"past the text before untyped", "005035015" + Groups(34), -1, ProgramTextStatus::CountPastText, 5, 35, 15, {}},
      {"not digits count as 0", "0x5002015a01002", -1, ProgramTextStatus::Whole, 5, 2, 15, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int characters = c.characters >= 0 ? c.characters : static_cast<int>(c.text.size());
    const qv::ProgramText program = qv::ReadProgramText(c.text.c_str(), characters);
    EXPECT_EQ(program.status, c.status);
    // The Short cases carry zeros as placeholders, so their fields are not compared.
    if (c.status == ProgramTextStatus::Short) continue;
    EXPECT_EQ(program.address, c.address);
    EXPECT_EQ(program.count, c.count);
    EXPECT_EQ(program.code, c.code);
    for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(program.DataByte(static_cast<int>(i)), c.data[i]);
  }
  EXPECT_EQ(qv::ReadProgramText(nullptr, 20).status, ProgramTextStatus::Short);
  const std::string longestText = "005034015" + Groups(34);
  const qv::ProgramText longest = qv::ReadProgramText(longestText.c_str(), static_cast<int>(longestText.size()));
  ASSERT_EQ(longest.count, qv::kMaxTypedData);
  // Groups starts at 1, so the byte at index 33 is 34.
  EXPECT_EQ(longest.DataByte(33), 34);
}

class ProgramBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { channel = &enginetest::OpenChannel(host); }

  qvtest::FakeHost host;
  qv::Channel* channel = nullptr;
};

// Each entry is stored behind a length byte that counts itself: 7 answer bytes give 08 and 8 bytes
// used, the second entry adds 6, which makes 14. The text includes that byte, hence 8 x 3 = 24
// characters. When nothing is left, the caller's text stays as it was.
TEST_F(ProgramBufferTest, AnswersAreTakenOldestFirstAsDigitGroups) {
  const qvtest::Bytes first = FromHex("05 0C 19 01 02 1F 00");
  const qvtest::Bytes second = FromHex("05 00 07 02 00");
  ASSERT_TRUE(qv::StoreProgramAnswer(*channel, first.data(), static_cast<int>(first.size())));
  ASSERT_TRUE(qv::StoreProgramAnswer(*channel, second.data(), static_cast<int>(second.size())));
  EXPECT_EQ(channel->ProgramBufferUsed, 14);
  EXPECT_EQ(Hex(channel->ProgramBuffer, 14), "08 05 0C 19 01 02 1F 00 06 05 00 07 02 00");

  char text[qv::kProgramEntryTextSize];
  ASSERT_EQ(qv::TakeProgramAnswerText(*channel, text), 24);
  EXPECT_STREQ(text, "008005012025001002031000");
  ASSERT_EQ(qv::TakeProgramAnswerText(*channel, text), 18);
  EXPECT_STREQ(text, "006005000007002000");
  std::strcpy(text, "kept");
  EXPECT_EQ(qv::TakeProgramAnswerText(*channel, text), 0);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(channel->ProgramBufferUsed, 0);
}

// The length byte counts itself, so 254 answer bytes are the most one entry can have. Two such
// entries use 510 bytes; one more answer byte would need 2 and reach 512, which is refused, while
// an empty answer needs 1 and fits at 511. A refused answer leaves the used count alone.
TEST_F(ProgramBufferTest, AnEntryOverItsLengthByteOrTheBufferIsNotStored) {
  std::vector<uint8_t> answer(255, 0x11);
  EXPECT_FALSE(qv::StoreProgramAnswer(*channel, answer.data(), 255));  // 256 with its length byte
  EXPECT_EQ(channel->ProgramBufferUsed, 0);
  ASSERT_TRUE(qv::StoreProgramAnswer(*channel, answer.data(), 254));
  ASSERT_TRUE(qv::StoreProgramAnswer(*channel, answer.data(), 254));
  EXPECT_EQ(channel->ProgramBufferUsed, 510);
  EXPECT_FALSE(qv::StoreProgramAnswer(*channel, answer.data(), 1));  // the buffer keeps one byte free
  EXPECT_EQ(channel->ProgramBufferUsed, 510);
  EXPECT_TRUE(qv::StoreProgramAnswer(*channel, answer.data(), 0));
  EXPECT_EQ(channel->ProgramBufferUsed, 511);
}

// The buffer is filled directly, going round StoreProgramAnswer, to reach states it would not be
// asked to build here. One failed take empties the whole buffer, so malformed content cannot block
// later answers.
TEST_F(ProgramBufferTest, ContentThatIsNotEntriesIsDroppedUnread) {
  for (const qvtest::MalformedProgramBuffer& c : qvtest::kMalformedProgramBuffers) {
    SCOPED_TRACE(c.what);
    const qvtest::Bytes bytes = FromHex(c.bytes);
    std::memcpy(channel->ProgramBuffer, bytes.data(), bytes.size());
    // The used count comes from the table and not from the number of bytes copied.
    channel->ProgramBufferUsed = c.used;
    char text[qv::kProgramEntryTextSize];
    std::strcpy(text, "kept");
    EXPECT_EQ(qv::TakeProgramAnswerText(*channel, text), 0);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(channel->ProgramBufferUsed, 0);
  }
}

}  // namespace
