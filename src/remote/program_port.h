// The program port: a TCP text service, one client at a time (others are accepted and closed at
// once), through which a tool watches one unit, hands program packets to a channel's request
// scheduler and receives the units' program answers.
#pragma once
#include <cstdint>

namespace qv {

struct Channel;

// Thread body of the program port server.
void ProgramPortServer(void*);
// Shuts the server's client and listening sockets down; the server thread, which never waits on
// them for longer than its cycle, closes them.
void CloseProgramPortSockets();

// A client that sends no command for this long is dropped.
constexpr int32_t kProgramPortIdleMs = 60000;
// Process-wide idle time of the server (tests shorten it); a value of 0 or less restores the default.
void SetProgramPortIdleTime(int32_t ms);
// A client that does not take an answer or a pushed entry whole within this time is dropped.
constexpr int32_t kProgramPortSendMs = 5000;
// Process-wide send time of the server (tests shorten it); a value of 0 or less restores the default.
void SetProgramPortSendTime(int32_t ms);

// The unit a client selected with an S line. Kept as numbers and the record's address, and checked
// against the channel table and the unit record under ProgramLock before every use, so a selection
// whose channel was closed or whose unit was stopped is never followed into a record.
struct ProgramPortSelection {
  int channelNumber = -1;  // -1: none
  int unitIndex = -1;
  uint8_t unitAddress = 0;
  const Channel* record = nullptr;
};

// Longest status line: "255/ONL/ONL/RUN" and its end.
constexpr int kStatusLineSize = 24;
// One pushed entry: three digits a byte for at most 255 bytes, a line feed, a terminator.
constexpr int kDigitGroupsSize = 768;

// Handles one received line (without its line feed; a carriage return stays part of it). The answer
// to an S line, or to a W line that replaced the client's text before the scheduler took it, goes
// into answer (kStatusLineSize bytes); returns the answer's length, 0 for none. command, when given,
// tells whether the line was a command the server acted on (an S line, or a W line that reached the
// selected unit's channel): only those keep a client from being dropped as idle.
int HandleProgramPortLine(ProgramPortSelection& selection, const char* line, int length, char* answer,
                          bool* command = nullptr);

// Takes the first stored answer of the selected unit's channel. On success head holds the status
// line ended by "/" and digits the entry's bytes as digit groups with one line feed at the end;
// the lengths are returned through headLength and digitsLength.
bool TakeProgramPortAnswer(ProgramPortSelection& selection, char* head, int& headLength, char* digits,
                           int& digitsLength);

}  // namespace qv
