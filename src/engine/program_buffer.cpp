#include "engine/program_buffer.h"

#include <cstring>

#include "records/channel.h"
#include "text/three_digits.h"

namespace qv {
namespace {

constexpr int kBufferSize = static_cast<int>(sizeof(Channel::ProgramBuffer));

}  // namespace

bool StoreProgramAnswer(Channel& channel, const uint8_t* answer, int bytes) {
  const int used = channel.ProgramBufferUsed;
  const int entryLength = bytes + 1;
  const bool fits = used >= 0 && bytes >= 0 && entryLength <= kProgramEntryMax && used + entryLength < kBufferSize;
  if (!fits) return false;
  channel.ProgramBuffer[used] = static_cast<uint8_t>(entryLength);
  std::memcpy(channel.ProgramBuffer + used + 1, answer, static_cast<size_t>(bytes));
  channel.ProgramBufferUsed = static_cast<int16_t>(used + entryLength);
  return true;
}

int TakeProgramAnswerText(Channel& channel, char* text) {
  const int used = channel.ProgramBufferUsed;
  if (used == 0) return 0;
  const int entryLength = used > 0 && used <= kBufferSize ? channel.ProgramBuffer[0] : 0;
  if (entryLength == 0 || entryLength > used) {
    channel.ProgramBufferUsed = 0;
    return 0;
  }
  const int characters = text::FormatDecimal3Groups(channel.ProgramBuffer, entryLength, text);
  std::memmove(channel.ProgramBuffer, channel.ProgramBuffer + entryLength, static_cast<size_t>(used - entryLength));
  channel.ProgramBufferUsed = static_cast<int16_t>(used - entryLength);
  return characters;
}

}  // namespace qv
