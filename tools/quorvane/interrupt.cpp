#include "interrupt.h"

#include <csignal>

#include "commands.h"

namespace qvcmd {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int signal) { g_interrupted = signal; }

}  // namespace

void CatchInterrupts() {
  // sigaction without SA_RESTART: a wait in poll ends at once.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

int StopExitCode() { return g_interrupted == SIGTERM ? kExitOk : kExitInterrupted; }

}  // namespace qvcmd
