// A program text, as the host writes it to UT_PROGRAM and the program port hands it in: three-digit
// groups of the unit's address, the data count n, the command code and n data bytes. Read here and
// nowhere else.
#pragma once
#include <cstdint>

namespace qv {

// The groups in front of the data: address, count and command code.
constexpr int kProgramHeaderChars = 9;

enum class ProgramTextStatus {
  Whole,          // the text holds its n data bytes, and n has a type byte
  Short,          // no room for the three groups in front of the data
  CountPastText,  // n data bytes are more than the text holds
  CountUntyped,   // n is more than a type byte codes
};

struct ProgramText {
  ProgramTextStatus status = ProgramTextStatus::Short;
  uint8_t address = 0;
  int count = 0;
  uint8_t code = 0;
  const char* data = nullptr;  // the group of data byte 0

  bool whole() const { return status == ProgramTextStatus::Whole; }
  // Data byte i (0 <= i < count) of a whole text.
  uint8_t DataByte(int i) const;
};

// Reads the characters characters at text (null reads as Short). A text whose count is past the
// text is reported so before one whose count has no type byte.
ProgramText ReadProgramText(const char* text, int characters);

}  // namespace qv
