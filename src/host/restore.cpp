/*
 * Keeps a fixed table of terminal descriptors and their saved modes, which the crash handler walks
 * without locking or allocating. Normal code fills and frees the slots, and the descriptor in each
 * slot tells whether its modes count.
 */
#include "host/restore.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vellomar::host {
namespace {

constexpr int kSlots = 8;

struct Entry {
  // -1 marks a free slot.
  std::atomic<int> fd{-1};
  termios modes{};
};

Entry entries[kSlots];

void crash_handler(int sig) {
  emergency_restore();
  static const char kMessage[] = "\r\nvellomar: fatal error, terminal restored\r\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  // With the default action back, the raised signal ends the process, so its parent sees the real
  // cause of death.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int register_restore(int fd, const termios& original) {
  for (int i = 0; i < kSlots; ++i) {
    if (entries[i].fd.load() == -1) {
      // The modes go in before the descriptor: a crash between the two stores still sees -1 and
      // skips the slot instead of applying half-copied modes.
      entries[i].modes = original;
      entries[i].fd.store(fd);
      return i;
    }
  }
  return -1;
}

void unregister_restore(int slot) {
  if (slot >= 0 && slot < kSlots) entries[slot].fd.store(-1);
}

void emergency_restore() {
  for (auto& entry : entries) {
    const int fd = entry.fd.load();
    if (fd >= 0) tcsetattr(fd, TCSANOW, &entry.modes);
  }
}

void install_crash_handlers() {
  struct sigaction action {};
  action.sa_handler = crash_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &action, nullptr);
}

void prepare_crash_stack() {
  // One alternate stack per thread, never freed: the thread may crash late.
  constexpr std::size_t kSize = 64 * 1024;
  stack_t stack{};
  void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack.ss_sp = memory;
  stack.ss_size = kSize;
  sigaltstack(&stack, nullptr);
}

}  // namespace vellomar::host
