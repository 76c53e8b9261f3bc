// The host calls a terminal line makes, behind one thin interface, so that
// what a pseudo-terminal cannot show (breaks, modem lines, PARMRK error
// marks, an unplugged adapter, a lock held by another program) can be tested
// by feeding the results a real device gives. Each call has the shape and
// errno convention of the system call it stands for; the real one forwards
// and adds nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>

#include "machine/time.h"

namespace vellomar::host {

class TtyCalls {
 public:
  virtual ~TtyCalls() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat* status) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) = 0;
  // `arg` is the int a request reads or fills (TIOCMGET, TIOCMBIS,
  // TIOCMBIC); nullptr for requests without one (TIOCSBRK, TIOCCBRK,
  // TIOCEXCL, TIOCNXCL).
  virtual int ioctl(int fd, unsigned long request, int* arg) = 0;
  virtual int tcgetattr(int fd, termios* settings) = 0;
  virtual int tcsetattr(int fd, int when, const termios* settings) = 0;
  virtual int flock(int fd, int operation) = 0;
  virtual int fcntl(int fd, int command, int arg) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int kill(pid_t pid, int signal) = 0;
  virtual pid_t getpid() = 0;
  // CLOCK_MONOTONIC in nanoseconds.
  virtual machine::Time monotonic_ns() = 0;
};

// The real system calls. Every member is async-signal-safe except open with
// O_CREAT on a lock file (still a plain system call on Linux).
TtyCalls& real_tty_calls();

}  // namespace vellomar::host
