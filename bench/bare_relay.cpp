// A bare relay between the terminal and a serial line: per wake-up one
// wait, one read and one write, and nothing else. Measured beside the
// terminals, it shows what the host's part of a character costs on the same
// feed, so that what a terminal adds to it can be told apart.
//
//   bare_relay LINE        (9600 8N1 raw; Ctrl-X or SIGTERM ends it)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

volatile sig_atomic_t stop = 0;
void on_stop(int) { stop = 1; }

bool make_raw(int fd, termios* saved, bool set_speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  if (saved != nullptr) *saved = t;
  cfmakeraw(&t);
  if (set_speed) cfsetspeed(&t, B9600);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Writes all of `count`; the relay has nothing else to do meanwhile.
void write_all(int fd, const char* bytes, ssize_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LINE\n", argv[0]);
    return 2;
  }
  const int line = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line < 0 || !make_raw(line, nullptr, true)) {
    std::perror(argv[1]);
    return 1;
  }
  termios keyboard{};
  const bool restore = make_raw(STDIN_FILENO, &keyboard, false);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = line;
  epoll_ctl(ep, EPOLL_CTL_ADD, line, &e);
  e.data.fd = STDIN_FILENO;
  epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &e);
  write_all(STDOUT_FILENO, "relay ready\r\n", 13);

  char buffer[512];
  bool done = false;
  while (!done && stop == 0) {
    epoll_event ready[2];
    const int n = epoll_wait(ep, ready, 2, -1);
    for (int i = 0; i < n && !done; ++i) {
      const int from = ready[i].data.fd;
      const ssize_t got = read(from, buffer, sizeof buffer);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        done = true;
      } else if (from == line) {
        write_all(STDOUT_FILENO, buffer, got);
      } else if (buffer[0] == 0x18) {
        done = true;  // Ctrl-X
      } else {
        write_all(line, buffer, got);
      }
    }
  }
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &keyboard);
  return 0;
}
