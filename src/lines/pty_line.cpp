#include "lines/pty_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lines/serial_line.h"
#include "machine/registers.h"

namespace vellomar::host {

using namespace hw::uart;

PtyLine::PtyLine(TtyCalls& calls, int com_port, const std::string& slave_path, int notice_fd)
    : TtyLine(calls, com_port, slave_path.c_str(), notice_fd), slave_path_(slave_path) {}

std::unique_ptr<PtyLine> PtyLine::open(int com_port, std::string& error, int notice_fd, TtyCalls& calls) {
  error.clear();
  auto fail = [&](const char* step) {
    error = std::string("vellomar: cannot make a pseudo-terminal (") + step + "): " + std::strerror(errno);
    return std::unique_ptr<PtyLine>();
  };
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return fail("posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    const int e = errno;
    ::close(master);
    errno = e;
    return fail("grantpt");
  }
  char name[128] = {};
  if (ptsname_r(master, name, sizeof name) != 0) {
    const int e = errno;
    ::close(master);
    errno = e;
    return fail("ptsname");
  }
  const int slave = calls.open(name, O_RDWR | O_NOCTTY, 0);
  if (slave < 0) {
    const int e = errno;
    ::close(master);
    errno = e;
    return fail("open slave");
  }
  calls.fcntl(master, F_SETFL, calls.fcntl(master, F_GETFL, 0) | O_NONBLOCK);

  std::unique_ptr<PtyLine> line(new PtyLine(calls, com_port, name, notice_fd));
  line->attach(master, Marking::plain);
  line->slave_fd_ = slave;
  // Raw on the slave, so bytes pass both ways untouched and nothing echoes
  // back while no peer has set its own modes.
  termios t{};
  calls.tcgetattr(slave, &t);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  line->requested_ = t;
  calls.tcsetattr(slave, TCSANOW, &t);
  calls.tcgetattr(slave, &line->device_);
  return line;
}

PtyLine::~PtyLine() {
  drain_output(100 * machine::kMillisecond);
  if (fd_ >= 0) calls_.close(fd_);
  if (slave_fd_ >= 0) calls_.close(slave_fd_);
  fd_ = slave_fd_ = -1;
}

void PtyLine::set_format(const machine::LineFormat& format) {
  SavedErrno guard;
  if (slave_fd_ < 0) return;
  // Only the speed and the frame: the input and output modes belong to the
  // peer once it has the slave open.
  termios t{};
  if (calls_.tcgetattr(slave_fd_, &t) != 0) return;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  t.c_cflag |= frame_flags_for_lcr(format.lcr);
  if (format.divisor != 0) {
    const speed_t speed = speed_for_divisor(format.divisor);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  requested_ = t;
  calls_.tcsetattr(slave_fd_, TCSANOW, &t);
  calls_.tcgetattr(slave_fd_, &device_);
}

// A pty ignores a break (TIOCSBRK answers 0 and does nothing); there is
// nothing to send it with.
void PtyLine::set_break(bool, machine::Time now) { note_time(now); }

// No modem lines on a pty (TIOCMBIS answers ENOTTY).
void PtyLine::set_modem_control(std::uint8_t) {}

std::uint8_t PtyLine::modem_status(machine::Time now) {
  note_time(now);
  return gone() ? 0 : kMsrCts | kMsrDsr | kMsrDcd;
}

}  // namespace vellomar::host
