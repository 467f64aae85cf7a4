// The capture tools on their own: the framer's records, the decoder's summaries, the pcapng blocks,
// and the dissector (tshark with tools/wireshark/zmrp.lua) reading the same records the decoder read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture/line_tap.h"
#include "capture/pcapng_writer.h"
#include "capture/zmrp_decode.h"
#include "capture/zmrp_framer.h"
#include "support/fake_host.h"

namespace {

using qvcap::Direction;
using qvcap::RecordKind;
using Bytes = std::vector<uint8_t>;

// A packet with its check byte: leading zeros, address, control, type, data, check, trailing zero.
Bytes Packet(int zeros, uint8_t address, uint8_t control, uint8_t type, const Bytes& data, uint8_t spoil = 0) {
  Bytes packet(static_cast<size_t>(zeros), 0);
  packet.insert(packet.end(), {address, control, type});
  packet.insert(packet.end(), data.begin(), data.end());
  // The leading zeros stay outside the check, which is the XOR of address, control, type and data
  // alone. For kReadAnswer, 05 ^ 0C ^ 1E ^ 00 ^ 64 ^ 01 ^ 12 ^ 34 gives 54. A spoil other than 0
  // is XORed in on top and so makes the check byte wrong for sure: 5A turns 54 into 0E.
  packet.push_back(static_cast<uint8_t>(qvcap::XorOf(packet.data() + zeros, packet.size() - zeros) ^ spoil));
  packet.push_back(0);
  return packet;
}

// One call of the framer's emit, with its own copy of the bytes, so records can still be compared
// once the framer is gone.
struct Record {
  RecordKind kind;
  Bytes bytes;
};

// Runs a fresh framer over the chunks with one Feed call for each, so the end of a chunk stands
// for the end of one read or write on the line. With flush false, whatever the framer still holds
// is missing from the result.
std::vector<Record> Frame(qvcap::FrameShape shape, const std::vector<Bytes>& chunks, bool flush = true) {
  std::vector<Record> records;
  qvcap::ZmrpFramer framer(shape);
  auto emit = [&](RecordKind kind, const uint8_t* bytes, size_t length) {
    records.push_back({kind, Bytes(bytes, bytes + length)});
  };
  for (const Bytes& chunk : chunks) framer.Feed(chunk.data(), chunk.size(), emit);
  if (flush) framer.Flush(emit);
  return records;
}

// Puts several packets into one buffer, so that a single call receives them with no boundary in
// between.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Bytes kRead = Packet(2, 5, 0x97, 25, {0x00, 0x64, 0x10});  // extended: 3 data bytes, codes 2
const Bytes kReadAnswer = Packet(1, 5, 0x0C, 30, {0x00, 0x64, 0x01, 0x12, 0x34});
// Nine bytes in all against the ten of kRead, though both carry type 25: the type byte alone does
// not tell the framer where a request ends.
const Bytes kProgramAsRead = Packet(2, 5, 0x17, 25, {0x01, 0x02});  // a program packet with the read code

// One rule runs through the cases: unless nothing but zeros came in, each byte fed comes back in
// some record, in its order. Bytes that make no packet are kept as a framing error and not
// dropped.
TEST(Framer, CutsRecordsOutOfTheByteStream) {
  struct Case {
    const char* name;
    qvcap::FrameShape shape;
    std::vector<Bytes> chunks;
    std::vector<std::pair<RecordKind, Bytes>> expected;
  };
  const Bytes noise = {0x37, 0xA1};
  // The check byte becomes 0E where 54 would be right. The framer cuts by shape alone, so the
  // packet keeps its kind, and it is the decoder that adds the note about the check byte.
  const Bytes badCheck = Packet(1, 5, 0x0C, 30, {0x00, 0x64, 0x01, 0x12, 0x34}, 0x5A);
  Bytes noTrailer = kReadAnswer;
  // The check byte is still right, but 66 stands where the closing zero belongs. No packet can be
  // cut then, and all 11 bytes come out as a single framing error.
  noTrailer.back() = 0x66;
  // The three pieces are cut after the address and again between the word count and the values. In
  // the idle case the five zeros and the answer's own one make six in front of a single record.
  // The unfinished answer stops after 00 05 0C 1E 00 64 and comes out through Flush.
  const std::vector<Case> cases = {
      {"request with its extra byte", qvcap::FrameShape::Request, {kRead}, {{RecordKind::Packet, kRead}}},
      {"answer in three pieces",
       qvcap::FrameShape::Answer,
       {Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 2), Bytes(kReadAnswer.begin() + 2, kReadAnswer.begin() + 7),
        Bytes(kReadAnswer.begin() + 7, kReadAnswer.end())},
       {{RecordKind::Packet, kReadAnswer}}},
      {"two answers in one read",
       qvcap::FrameShape::Answer,
       {Join({kReadAnswer, kReadAnswer})},
       {{RecordKind::Packet, kReadAnswer}, {RecordKind::Packet, kReadAnswer}}},
      {"noise in front",
       qvcap::FrameShape::Answer,
       {Join({noise, kReadAnswer})},
       {{RecordKind::FramingError, noise}, {RecordKind::Packet, kReadAnswer}}},
      {"bad check byte is still a packet", qvcap::FrameShape::Answer, {badCheck}, {{RecordKind::Packet, badCheck}}},
      {"missing trailing zero frames to nothing",
       qvcap::FrameShape::Answer,
       {noTrailer},
       {{RecordKind::FramingError, noTrailer}}},
      {"program packet with the read code, ending the write",
       qvcap::FrameShape::Request,
       {kProgramAsRead},
       {{RecordKind::Packet, kProgramAsRead}}},
      {"a run of idle zeros stays in front",
       qvcap::FrameShape::Answer,
       {Bytes(5, 0), kReadAnswer},
       {{RecordKind::Packet, Join({Bytes(5, 0), kReadAnswer})}}},
      {"an unfinished answer when the line turns round",
       qvcap::FrameShape::Answer,
       {Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 6)},
       {{RecordKind::FramingError, Bytes(kReadAnswer.begin(), kReadAnswer.begin() + 6)}}},
      {"zeros alone are no record", qvcap::FrameShape::Answer, {Bytes(3, 0)}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Record> records = Frame(c.shape, c.chunks);
    // This has to stop the test, because the loop indexes the expected list by the number of
    // records found.
    ASSERT_EQ(records.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].kind, c.expected[i].first) << c.name << " record " << i;
      EXPECT_EQ(qvtest::Hex(records[i].bytes), qvtest::Hex(c.expected[i].second)) << c.name << " record " << i;
    }
  }
}

TEST(Framer, HoldsAShortReadingWhileALongerOneMayComeAndNoMore) {
  // Read as an extended request, the program packet would want one byte more; the write ends right
  // after it, so it is taken as it is, and the next write frames on its own.
  std::vector<Record> records = Frame(qvcap::FrameShape::Request, {kProgramAsRead, kRead});
  // A framer that kept waiting for a tenth byte would take it from the leading zeros of kRead, and
  // the second record would lose its start.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(qvtest::Hex(records[0].bytes), qvtest::Hex(kProgramAsRead));
  EXPECT_EQ(qvtest::Hex(records[1].bytes), qvtest::Hex(kRead));
  // An extended request not yet complete waits for its last bytes.
  records = Frame(qvcap::FrameShape::Request, {Bytes(kRead.begin(), kRead.end() - 2)}, false);
  // Eight of the ten bytes are in, with the check byte and the closing zero still to come. Without
  // Flush they must not be reported, not even as a framing error.
  EXPECT_TRUE(records.empty());
}

// Requests and answers of every kind, each with the summary both readers must give.
struct Exchange {
  // ToUnit marks a request and is printed as ">", ToMaster marks an answer and is printed as "<".
  Direction direction;
  Bytes packet;
  const char* summary;
};

// The order is part of the data. The same answer, control 0x00 with no data, is "normalise done",
// "write done" or "poll empty" depending on the request before it, so an answer must directly
// follow its own request. The dissector test also counts on the positions: a new entry near the
// top moves the frame numbers it expects.
std::vector<Exchange> EveryKind() {
  const Direction out = Direction::ToUnit;
  const Direction in = Direction::ToMaster;
  // Numbers in the data come high byte first. In the overflow poll, 00 05 02 12 34 56 78 03 E8 is
  // word 5, two words, 4660 and 22136, then @1000; the 55 after it is reported and reading goes
  // on; 00 FE 01 11 00 00 00 07 is message 17 with 00 00 @7. The entry 00 F9 02 would cover words
  // 249 and 250, so it is refused as a whole. The reals are IEEE singles: 3F C0 00 00 is 1.5 and
  // C0 20 00 00 is -2.5.
  return {
      {out, Packet(2, 5, 0x05, 7, {}), "unit 5 > status"},
      {in, Packet(1, 5, 0x04, 25, {0x00, 0x01}), "unit 5 < status mode 1"},
      {out, Packet(2, 5, 0x03, 25, {0xFF, 0xFF}), "unit 5 > normalise all"},
      {in, Packet(1, 5, 0x00, 7, {}), "unit 5 < normalise done"},
      {out, Packet(2, 5, 0x0D, 30, {7, 14, 5, 9}), "unit 5 > clock Sun 14:05:09"},
      {in, Packet(1, 5, 0x30, 7, {}), "unit 5 < clock refused"},
      {out, Packet(2, 255, 0x0D, 30, {1, 0, 0, 0}), "unit 255 > clock Mon 00:00:00"},
      {out, kRead, "unit 5 > read words 100-115"},
      {in, kReadAnswer, "unit 5 < read word 100 = 4660"},
      {out, Packet(2, 5, 0x0F, 30, {0x00, 0x0A, 0x01, 0x12, 0x34}), "unit 5 > write word 10 = 4660"},
      {in, Packet(1, 5, 0x01, 7, {}), "unit 5 < write refused 0x01"},
      {out, Packet(2, 5, 0x8F, 42, {0x00, 0x0A, 0x02, 0x00, 0x01, 0xFF, 0xFF}), "unit 5 > write words 10-11 = 1 65535"},
      {in, Packet(1, 5, 0x00, 7, {}), "unit 5 < write done"},
      {out, Packet(2, 5, 0x97, 7, {}), "unit 5 > poll"},
      {in,
       Packet(1, 5, 0xCC, 82,
              {0x00, 0x05, 0x02, 0x12, 0x34, 0x56, 0x78, 0x03, 0xE8, 0x55, 0x00, 0xFE, 0x01, 0x11, 0x00, 0x00, 0x00,
               0x07, 0x00}),
       "unit 5 < poll overflow: words 5-6 = 4660 22136 @1000; bad byte 0x55; message 17 (00 00) @7"},
      {out, Packet(2, 5, 0x17, 7, {}), "unit 5 > poll"},
      {in, Packet(1, 5, 0x0C, 42, {0x00, 0xF9, 0x02, 0x00, 0x00, 0x00, 0x00}), "unit 5 < poll: entry past word 249"},
      {out, Packet(2, 5, 0x17, 7, {}), "unit 5 > poll"},
      {in, Packet(1, 5, 0x00, 7, {}), "unit 5 < poll empty"},
      {out, Packet(2, 5, 0x03, 25, {0x00, 0xFA}), "unit 5 > event-normalise"},
      {in, Packet(1, 5, 0x00, 7, {}), "unit 5 < event-normalise done"},
      {out, Packet(2, 5, 0x97, 42, {0x00, 0xFD, 0x05, 0x07, 0x01, 0x15, 0x55}),
       "unit 5 > param-read int set 5/7 params 1-21"},
      {in, Packet(1, 5, 0x10, 7, {}), "unit 5 < param-read answer later"},
      {out, Packet(2, 5, 0x17, 42, {0x00, 0xFC, 0x02, 0x01, 0x01, 0x02, 0x55}),
       "unit 5 > param-read real set 2/1 params 1-2"},
      {in,
       Packet(1, 5, 0x0C, 75,
              {0x00, 0xFC, 0x02, 0x01, 0x01, 0x02, 0x3F, 0xC0, 0x00, 0x00, 0xC0, 0x20, 0x00, 0x00, 0x00}),
       "unit 5 < param-read real set 2/1 params 1-2 = 1.5 -2.5"},
      {out, Packet(2, 5, 0x0F, 45, {0x00, 0xFD, 0x02, 0x09, 0x01, 0x03, 0x01, 0x02, 0x03}),
       "unit 5 > param-write int set 2/9 params 1-3 = 1 2 3"},
      {in, Packet(1, 5, 0x00, 7, {}), "unit 5 < param-write done"},
      {out, Packet(2, 5, 0x0F, 30, {0x00, 0xFB, 0x01, 0x01, 0x00}), "unit 5 > set-point"},
      {in, Packet(1, 5, 0x00, 7, {}, 0x21), "unit 5 < set-point done [bad check byte]"},
      {out, Packet(2, 1, 0x2A, 25, {0x01, 0x02}), "unit 1 > program code 0x2A data 01 02"},
      {in, Packet(1, 1, 0x00, 30, {0x2A, 0x02, 0x01, 0x02}), "unit 1 < program control 0x00 data 2A 02 01 02"},
  };
}

TEST(Decoder, NamesEveryRequestAndTheAnswerInTheLightOfItsRequest) {
  // A single decoder goes through the whole list on one channel, because it must remember the last
  // request to name the answer. A fresh one for each entry would have nothing to go by.
  qvcap::Decoder decoder;
  for (const Exchange& exchange : EveryKind()) {
    EXPECT_EQ(
        decoder.Describe(0, RecordKind::Packet, exchange.direction, exchange.packet.data(), exchange.packet.size()),
        exchange.summary);
  }
}

TEST(Decoder, KeepsEachChannelsRequestApartAndNamesOtherRecords) {
  qvcap::Decoder decoder;
  const Bytes poll = Packet(2, 5, 0x17, 7, {});
  // Word 5, one word, value 00 07. These same bytes are described three times below, after a read,
  // after a poll and after no request at all, with the channel number as the only difference.
  const Bytes answer = Packet(1, 5, 0x0C, 42, {0x00, 0x05, 0x01, 0x00, 0x07, 0x00, 0x00});
  decoder.Describe(1, RecordKind::Packet, Direction::ToUnit, kRead.data(), kRead.size());
  decoder.Describe(2, RecordKind::Packet, Direction::ToUnit, poll.data(), poll.size());
  EXPECT_EQ(decoder.Describe(1, RecordKind::Packet, Direction::ToMaster, answer.data(), answer.size()),
            "unit 5 < read word 5 = 7");
  EXPECT_EQ(decoder.Describe(2, RecordKind::Packet, Direction::ToMaster, answer.data(), answer.size()),
            "unit 5 < poll: word 5 = 7");
  // Nothing was asked on channel 3, so the decoder gives the raw control byte and data and does
  // not guess a command.
  EXPECT_EQ(decoder.Describe(3, RecordKind::Packet, Direction::ToMaster, answer.data(), answer.size()),
            "unit 5 < unknown control 0x0C data 00 05 01 00 07 00 00");
  // As a break record these are two 16-bit numbers, high byte first: 00 14 is 20 and 00 0A is 10.
  // The first three bytes serve again below, as a framing error, which is described by its length,
  // and as a packet too short to decode.
  const Bytes times = {0x00, 0x14, 0x00, 0x0A};
  EXPECT_EQ(decoder.Describe(1, RecordKind::Break, Direction::ToUnit, times.data(), times.size()),
            "break 20 ms, pause 10 ms");
  EXPECT_EQ(decoder.Describe(1, RecordKind::FramingError, Direction::ToMaster, times.data(), 3),
            "framing error < 3 bytes");
  EXPECT_EQ(decoder.Describe(1, RecordKind::Packet, Direction::ToMaster, times.data(), 3), "short packet");
}

TEST(LineTap, GuessesDirectionsOnAPassiveTap) {
  std::vector<std::string> lines;
  // With no writer the tap only reports summaries. Its bytes arrive through Sniffed, which is told
  // no direction, unlike Seen.
  qvcap::LineTap tap(nullptr, [&](const qvcap::SummaryLine& line) { lines.push_back(line.text); });
  const Bytes poll = Packet(2, 5, 0x97, 7, {});
  const Bytes empty = Packet(1, 5, 0x00, 7, {});
  const Bytes other = Packet(2, 6, 0x05, 7, {});
  // The two polls are equal byte for byte and the answer follows the second, so a repeated request
  // has to count as a resend that still waits for its answer. After the request to unit 6 comes a
  // packet with address 7, which cannot be unit 6 answering.
  const Bytes stream = Join({kRead, kReadAnswer, poll, poll, empty, other, Packet(2, 7, 0x05, 7, {})});
  tap.Sniffed(0, stream.data(), stream.size());
  // Ends the stream, so that a packet the tap may still be holding is reported before the lines
  // are compared.
  tap.FlushAll();
  const std::vector<std::string> expected = {"unit 5 > read words 100-115",
                                             "unit 5 < read word 100 = 4660",
                                             "unit 5 > poll",  // and its resend, not its answer
                                             "unit 5 > poll",
                                             "unit 5 < poll empty",
                                             "unit 6 > status",  // unanswered: the next is a request again
                                             "unit 7 > status"};
  EXPECT_EQ(lines, expected);
}

// Reads back the blocks of a pcapng file: (type, body).
std::vector<std::pair<uint32_t, std::string>> Blocks(const std::string& file) {
  std::vector<std::pair<uint32_t, std::string>> blocks;
  size_t at = 0;
  // A block is its type, its total length, the body and the length once more, four bytes for each
  // number. The smallest is therefore 12 bytes, and the body starts at 8 and is length - 12 long.
  // The numbers are read in this machine's byte order, so the file has to be written in it too.
  while (at + 12 <= file.size()) {
    uint32_t type, length;
    std::memcpy(&type, file.data() + at, 4);
    std::memcpy(&length, file.data() + at + 4, 4);
    // A length of 0 would keep the loop on the same block for ever, and one too large would read
    // outside the file. Leaving here keeps at short of the file size, so the check after the loop
    // reports the damage.
    if (length < 12 || at + length > file.size()) break;
    uint32_t trailer;
    std::memcpy(&trailer, file.data() + at + length - 4, 4);
    // ASSERT_EQ cannot be used in a function that returns a value, so a mismatch is recorded and
    // the reading goes on.
    EXPECT_EQ(trailer, length);
    blocks.emplace_back(type, file.substr(at + 8, length - 12));
    at += length;
  }
  EXPECT_EQ(at, file.size());
  return blocks;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's name over the X's, so this must be an array of its own and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qvcapture.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

using PcapngWriterTest = TempDir;

TEST_F(PcapngWriterTest, WritesEachRecordAsABlockOnDiskAtOnce) {
  qvcap::PcapngWriter writer;
  std::string error;
  const std::string path = dir_ + "/line.pcapng";
  ASSERT_TRUE(writer.Open(path, error)) << error;
  qvcap::CaptureRecord record;
  // More than 32 bits, so both halves of the block's timestamp are put to use: the high one is 1,
  // the low one 0x23456789.
  record.microseconds = 0x123456789ull;
  record.direction = Direction::ToMaster;
  record.channel = 0x0102;
  record.bytes = kReadAnswer.data();
  record.length = kReadAnswer.size();
  ASSERT_TRUE(writer.Write(record));
  // Readable before the writer closes: nothing waits in a buffer.
  const auto blocks = Blocks(ReadFile(path));
  // The one record is the third block, since the format wants a section header and an interface
  // description ahead of it.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].first, 0x0A0D0D0Au);
  EXPECT_EQ(blocks[1].first, 1u);
  uint16_t linkType;
  std::memcpy(&linkType, blocks[1].second.data(), 2);
  // The first of the link types that pcap sets aside for private use, so tshark ties no protocol
  // to it by itself.
  EXPECT_EQ(linkType, 147);
  ASSERT_EQ(blocks[2].first, 6u);
  const std::string& body = blocks[2].second;
  uint32_t high, low, captured;
  // The body of an enhanced packet block starts with five 32-bit numbers: interface, time high,
  // time low, captured length and original length. The packet data therefore begins at 20.
  std::memcpy(&high, body.data() + 4, 4);
  std::memcpy(&low, body.data() + 8, 4);
  std::memcpy(&captured, body.data() + 12, 4);
  EXPECT_EQ((uint64_t{high} << 32) | low, 0x123456789ull);
  // Six bytes of the writer's own precede the 11 of the answer, 17 in all. The last two of the six
  // are the channel 0x0102, high byte first; its two bytes differ so that a swap would show. The
  // slices below end at 20 + captured, so this check must come before them.
  ASSERT_EQ(captured, 6 + kReadAnswer.size());
  EXPECT_EQ(qvtest::Hex(Bytes(body.begin() + 20, body.begin() + 26)), "01 00 01 00 01 02");
  EXPECT_EQ(qvtest::Hex(Bytes(body.begin() + 26, body.begin() + 20 + captured)), qvtest::Hex(kReadAnswer));
}

TEST_F(PcapngWriterTest, RefusesAPathItCannotWrite) {
  qvcap::PcapngWriter writer;
  std::string error;
  // Open does not create missing directories. It fails with a message and leaves the writer not
  // ok.
  EXPECT_FALSE(writer.Open(dir_ + "/no/such/dir/line.pcapng", error));
  EXPECT_NE(error.find("cannot write capture"), std::string::npos);
  EXPECT_FALSE(writer.ok());
}

// tshark with the dissector over a capture; its output lines.
std::vector<std::string> Tshark(const std::string& capture, const std::string& arguments, std::string& errors) {
  const std::string errorFile = capture + ".err";
  // With -2 tshark goes over the capture twice, which lets a request show the number of the answer
  // frame that comes after it. Error output goes to a file of its own, so the pipe carries nothing
  // but the lines to compare.
  const std::string command = "tshark -2 -X lua_script:" QV_SOURCE_DIR "/tools/wireshark/zmrp.lua -r '" + capture +
                              "' " + arguments + " 2>'" + errorFile + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  const int status = pclose(pipe);
  // This replaces what an earlier call left in errors, so a caller has to check the string before
  // it calls again with the same one.
  errors = ReadFile(errorFile);
  // If the shell cannot find tshark, the pipe still opens and is merely empty. The exit status is
  // what tells, and the words added here are the ones LuaTrouble looks for.
  if (status != 0) errors += "\ntshark exited with " + std::to_string(status);
  return lines;
}

// tshark's plain summary with the Info column alone.
constexpr char kInfoColumnOnly[] = "-o 'gui.column.format:\"Info\",\"%i\"'";

bool LuaTrouble(const std::string& errors) {
  // Other notes on the error output are let through: only a mention of Lua or a failed exit
  // counts.
  return errors.find("Lua") != std::string::npos || errors.find("lua") != std::string::npos ||
         errors.find("exited with") != std::string::npos;
}

using Dissector = TempDir;

TEST_F(Dissector, ShowsTheDecodersSummaryForEveryKindOfPacket) {
  const std::string path = dir_ + "/kinds.pcapng";
  qvcap::PcapngWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path, error)) << error;
  std::vector<std::string> summaries;
  // The tap writes each record to the capture and hands its summary to the callback, so
  // summaries[i] belongs to frame i + 1.
  qvcap::LineTap tap(&writer, [&](const qvcap::SummaryLine& line) { summaries.push_back(line.text); });
  for (const Exchange& exchange : EveryKind())
    tap.Seen(3, exchange.direction, exchange.packet.data(), exchange.packet.size());
  tap.BreakSent(3, 20, 10);
  // These bytes make no packet and end as one framing error. Together with the break that is two
  // records beyond the packets.
  const Bytes junk = {0x41, 0x42};
  tap.Seen(3, Direction::ToMaster, junk.data(), junk.size());
  tap.FlushAll();
  writer.Close();
  ASSERT_EQ(summaries.size(), EveryKind().size() + 2) << ::testing::PrintToString(summaries);

  const std::vector<std::string> info = Tshark(path, "-T fields -e _ws.col.Info", error);
  EXPECT_FALSE(LuaTrouble(error)) << error;
  EXPECT_EQ(info, summaries);
  // A plain summary, which tshark makes without a tree (the dissector then makes only the Info column
  // and the links): the same lines.
  EXPECT_EQ(Tshark(path, kInfoColumnOnly, error), summaries);
  EXPECT_FALSE(LuaTrouble(error)) << error;
  // The channel, and each answer linked to the request before it.
  const std::vector<std::string> links =
      Tshark(path, "-T fields -E separator=, -e zmrp.channel -e zmrp.request_in -e zmrp.response_in", error);
  ASSERT_GE(links.size(), 3u);
  // The columns are channel, request and response. Frame 1 is the status request, with its answer
  // in frame 2; frame 2 points back to 1 and has no answer of its own.
  EXPECT_EQ(links[0], "3,,2");
  EXPECT_EQ(links[1], "3,1,");
  // The display filter on unit and command.
  const std::vector<std::string> reads =
      Tshark(path, "-Y 'zmrp.unit == 5 && zmrp.cmd == \"read\"' -T fields -e frame.number", error);
  // Frames count from 1, and kRead and kReadAnswer are the eighth and ninth entries. The answer
  // matches as well, since it takes its command from the request; the param-read packets must not
  // match.
  EXPECT_EQ(reads, (std::vector<std::string>{"8", "9"}));
  // The wrong check byte carries the expert warning, and only it.
  const std::vector<std::string> flagged = Tshark(path, "-Y zmrp.check_good==0 -T fields -e _ws.expert.message", error);
  // The one packet built with a spoil value is the set-point answer. The break and the framing
  // error must stay out of this filter too.
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_NE(flagged[0].find("Check byte wrong"), std::string::npos);
}

TEST_F(Dissector, SurvivesTheReceiveFuzzCorpus) {
  const std::string path = dir_ + "/fuzz.pcapng";
  qvcap::PcapngWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path, error)) << error;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QV_SOURCE_DIR "/tests/fuzz/corpus/receive")) {
    const std::string text = ReadFile(entry.path());
    const Bytes bytes(text.begin(), text.end());
    ++files;
    // The bytes as every kind of record (and one kind that does not exist) both ways, and cut by the
    // framer as answers, requests and a passive tap's stream.
    for (uint8_t kind = 0; kind < 4; ++kind) {
      for (uint8_t direction = 0; direction < 2; ++direction) {
        // Written straight to the capture, past the framer, so the kind and the bytes need not fit
        // each other. This makes eight records for each corpus file.
        qvcap::CaptureRecord record;
        record.kind = static_cast<RecordKind>(kind);
        record.direction = static_cast<Direction>(direction);
        record.bytes = bytes.data();
        record.length = bytes.size();
        ASSERT_TRUE(writer.Write(record));
      }
    }
    // A new tap for each file, flushed at its end, so leftover bytes of one file cannot join the
    // next. It has no callback because only the capture matters here.
    qvcap::LineTap tap(&writer, nullptr);
    tap.Seen(0, Direction::ToMaster, bytes.data(), bytes.size());
    tap.Seen(0, Direction::ToUnit, bytes.data(), bytes.size());
    tap.Sniffed(1, bytes.data(), bytes.size());
    tap.FlushAll();
  }
  writer.Close();
  // Guards against a corpus directory that is empty or nearly so, with which the checks below
  // would prove nothing.
  ASSERT_GT(files, 10u);
  const std::vector<std::string> tree = Tshark(path, "-V", error);
  EXPECT_FALSE(LuaTrouble(error)) << error;
  ASSERT_FALSE(tree.empty());
  // An error raised while a packet is dissected is shown in that packet's tree and tshark carries
  // on, so the error output and the exit status are not enough.
  for (const std::string& line : tree) ASSERT_EQ(line.find("Lua Error"), std::string::npos) << line;
  // Made without a tree, the summary of every record, broken ones too, is the one made with it.
  const std::vector<std::string> withTree = Tshark(path, "-T fields -e _ws.col.Info", error);
  // With at least eight records a file there must be more lines than files. Otherwise two empty
  // lists would compare equal below.
  ASSERT_GT(withTree.size(), files);
  EXPECT_EQ(Tshark(path, kInfoColumnOnly, error), withTree);
  EXPECT_FALSE(LuaTrouble(error)) << error;
}

}  // namespace
