// Counts the heap allocations of the program it is preloaded into (LD_PRELOAD): every malloc,
// calloc and realloc, operator new among them. On SIGUSR2 it writes the count so far to standard
// error as "allocations N", so a benchmark can take the count at two moments and divide by the
// work done between them. Built and used by scripts/bench-many-lines only.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {

std::atomic<unsigned long long> g_allocations{0};

void WriteCount(int) {
  char text[48] = "allocations ";
  char digits[24];
  int length = 0;
  unsigned long long count = g_allocations.load(std::memory_order_relaxed);
  do {
    digits[length++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  int at = 12;
  while (length > 0) text[at++] = digits[--length];
  text[at++] = '\n';
  const ssize_t written = write(STDERR_FILENO, text, static_cast<size_t>(at));
  (void)written;
}

__attribute__((constructor)) void InstallHandler() {
  struct sigaction action {};
  action.sa_handler = WriteCount;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

}  // extern "C"
