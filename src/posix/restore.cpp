#include "posix/restore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vellomar::host {
namespace {

constexpr int kSlots = 8;

struct Entry {
  std::atomic<int> fd{-1};
  termios modes{};
  bool line = false;
  char lock_file[PATH_MAX] = {};
};

Entry entries[kSlots];

void crash_handler(int sig) {
  emergency_restore();
  // Standard error is non-blocking (unshare_nonblocking): a terminal that
  // does not read loses the notice rather than keeping a crashed process.
  static const char kMessage[] = "\r\nvellomar: fatal error, terminal restored\r\n";
  ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)ignored;
  signal(sig, SIG_DFL);
  raise(sig);
}

int take_slot(int fd, const termios& original, bool line, const char* lock_file) {
  // Lines opened again after they went away register from threads of
  // their own: a slot is claimed before it is filled.
  constexpr int kClaimed = -2;
  for (int i = 0; i < kSlots; ++i) {
    int free_slot = -1;
    if (entries[i].fd.compare_exchange_strong(free_slot, kClaimed)) {
      entries[i].modes = original;
      entries[i].line = line;
      entries[i].lock_file[0] = 0;
      if (lock_file != nullptr && std::strlen(lock_file) < sizeof entries[i].lock_file)
        std::strcpy(entries[i].lock_file, lock_file);
      entries[i].fd.store(fd);
      return i;
    }
  }
  return -1;
}

}  // namespace

int register_restore(int fd, const termios& original) { return take_slot(fd, original, false, nullptr); }

int register_line_restore(int fd, const termios& original, const char* lock_file) {
  return take_slot(fd, original, true, lock_file);
}

// No descriptor: a slot in use that names none.
constexpr int kNoDescriptor = INT_MAX;

int register_lock_file(const char* lock_file) { return take_slot(kNoDescriptor, termios{}, false, lock_file); }

void unregister_restore(int slot) {
  if (slot >= 0 && slot < kSlots) entries[slot].fd.store(-1);
}

void emergency_restore() {
  const int saved_errno = errno;
  for (auto& entry : entries) {
    const int fd = entry.fd.exchange(-1);
    if (fd < 0) continue;
    if (fd == kNoDescriptor) {
      if (entry.lock_file[0] != 0) unlink(entry.lock_file);
      continue;
    }
    if (entry.line) {
      int lines = TIOCM_DTR | TIOCM_RTS;
      ioctl(fd, TIOCMBIC, &lines);
      tcflush(fd, TCOFLUSH);
      ioctl(fd, TIOCNXCL);
    }
    tcsetattr(fd, TCSANOW, &entry.modes);
    if (entry.lock_file[0] != 0) unlink(entry.lock_file);
  }
  errno = saved_errno;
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

bool unshare_nonblocking(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (!isatty(fd) && !S_ISFIFO(st.st_mode)) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // O_NOCTTY: a terminal opened again must not become the controlling one.
  const int own = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return false;
  const bool done = dup2(own, fd) == fd;
  close(own);
  return done;
}

}  // namespace vellomar::host
