#include "engine/program_text.h"

#include "link/packet.h"
#include "text/three_digits.h"

namespace qv {

uint8_t ProgramText::DataByte(int i) const { return text::ParseDecimal3(data + text::kDigitGroup * i); }

ProgramText ReadProgramText(const char* text, int characters) {
  ProgramText program;
  if (text == nullptr || characters < kProgramHeaderChars) return program;
  program.address = text::ParseDecimal3(text);
  program.count = text::ParseDecimal3(text + text::kDigitGroup);
  program.code = text::ParseDecimal3(text + 2 * text::kDigitGroup);
  program.data = text + kProgramHeaderChars;
  if (text::kDigitGroup * program.count > characters - kProgramHeaderChars) {
    program.status = ProgramTextStatus::CountPastText;
  } else if (program.count > kMaxTypedData) {
    program.status = ProgramTextStatus::CountUntyped;
  } else {
    program.status = ProgramTextStatus::Whole;
  }
  return program;
}

}  // namespace qv
