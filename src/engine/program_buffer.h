// The channel's store of program answers (ProgramBuffer, ProgramBufferUsed): entries oldest first,
// each its own length byte and then the answer from its address through its trailing zero. Only
// these two functions read or write it; callers hold ProgramLock.
#pragma once
#include <cstdint>

namespace qv {

struct Channel;

// The longest entry is 255 bytes: as digit groups 765 characters and a NUL.
constexpr int kProgramEntryMax = 0xFF;
constexpr int kProgramEntryTextSize = 3 * kProgramEntryMax + 1;

// Stores an answer of `bytes` bytes (address through trailing zero) as a new entry. False, and
// nothing stored, when the entry would not fit its length byte or the buffer.
bool StoreProgramAnswer(Channel& channel, const uint8_t* answer, int bytes);

// Takes the oldest entry out, length byte first, as three-digit groups into text
// (kProgramEntryTextSize characters). Returns the characters written, 0 (text untouched) when no
// entry is held. Content that cannot be split into entries (a length byte of 0, an entry running
// past the bytes held, a count outside the buffer) is dropped rather than read past its end.
int TakeProgramAnswerText(Channel& channel, char* text);

}  // namespace qv
