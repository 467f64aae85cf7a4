// Ctrl-C and SIGTERM for the verbs: caught, so every verb ends on its own within a loop pass and
// says what it has to say (statistics, the reason), whatever the signal disposition it was started
// with.
#pragma once

namespace qvcmd {

void CatchInterrupts();
bool Interrupted();
// How a serving verb (run, sim, sniff) ends on a signal: 130 after Ctrl-C, the shell's code for an
// interrupted command; 0 after SIGTERM, the way a service manager asks a server to stop, which is
// its normal end. A verb with one thing to do (read, write, scan, demo) ends with 130 on either:
// what it was to do was not done.
int StopExitCode();

}  // namespace qvcmd
