/*
 * Passes a terminal line's host calls straight to the system through one shared object that holds
 * no state. Results and errno reach the caller untouched, so retrying after EINTR is left to
 * callers such as TtyLine::flush_output.
 */
#include "lines/tty_calls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/monotonic.h"

namespace vellomar::host {
namespace {

class RealTtyCalls final : public TtyCalls {
 public:
  // The leading :: is needed here and below: without it the name would find this member, which
  // would call itself without end. The kernel ignores mode unless flags ask for a file to be
  // created.
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int close(int fd) override { return ::close(fd); }
  int fstat(int fd, struct stat* status) override { return ::fstat(fd, status); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* buffer, std::size_t size) override { return ::write(fd, buffer, size); }
  int ioctl(int fd, unsigned long request, int* arg) override {
    // TIOCMGET comes with an int to fill, TIOCSBRK with nullptr and so goes out with two
    // arguments.
    return arg != nullptr ? ::ioctl(fd, request, arg) : ::ioctl(fd, request);
  }
  int tcgetattr(int fd, termios* settings) override { return ::tcgetattr(fd, settings); }
  int tcsetattr(int fd, int when, const termios* settings) override { return ::tcsetattr(fd, when, settings); }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  int fcntl(int fd, int command, int arg) override { return ::fcntl(fd, command, arg); }
  int unlink(const char* path) override { return ::unlink(path); }
  int kill(pid_t pid, int signal) override { return ::kill(pid, signal); }
  pid_t getpid() override { return ::getpid(); }
  machine::Time monotonic_ns() override { return monotonic_now(); }
};

}  // namespace

TtyCalls& real_tty_calls() {
  // Built on the first call and kept until exit, so the reference may be stored.
  static RealTtyCalls calls;
  return calls;
}

}  // namespace vellomar::host
