// Ctrl-C and SIGTERM for the verbs: caught, so every verb ends on its own within a loop pass and
// says what it has to say (statistics, the reason), whatever the signal disposition it was started
// with.
#pragma once

namespace qvcmd {

void CatchInterrupts();
bool Interrupted();

}  // namespace qvcmd
