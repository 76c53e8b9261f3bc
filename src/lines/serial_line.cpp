// Serial device line. Locking follows what other Linux terminals do, so
// that none of them opens the device beside us and we none beside them:
// flock(LOCK_EX) on the descriptor, a UUCP lock file in HDB format where the
// lock directory lets us write one, and TIOCEXCL (which root bypasses).

#include "lines/serial_line.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/registers.h"
#include "posix/restore.h"
#include "posix/speed_notice.h"

namespace vellomar::host {

using namespace hw::uart;
using machine::Time;

namespace {

constexpr Time kCloseDrainBudget = 200 * machine::kMillisecond;

struct StandardSpeed {
  speed_t code;
  std::uint32_t tenths;  // baud x 10 (B134 is 134.5 baud)
};

constexpr std::array<StandardSpeed, 17> kSpeeds{{
    {B50, 500},        {B75, 750},        {B110, 1100},      {B134, 1345},      {B150, 1500},
    {B200, 2000},      {B300, 3000},      {B600, 6000},      {B1200, 12000},    {B1800, 18000},
    {B2400, 24000},    {B4800, 48000},    {B9600, 96000},    {B19200, 192000},  {B38400, 384000},
    {B57600, 576000},  {B115200, 1152000},
}};

// ------------------------------------------------------------ lock files

enum class LockFileState { absent, unreadable, not_a_file, names_pid };

// The lock directory is everyone's: what stands there under our lock's name
// may be a FIFO (an open or a read would wait for ever), a link to a device
// or anything else. Only a regular file, itself, is a lock file.
LockFileState read_lock_file(TtyCalls& calls, const std::string& lock, pid_t& pid) {
  const int fd = calls.open(lock.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return LockFileState::absent;
    return errno == ELOOP ? LockFileState::not_a_file : LockFileState::unreadable;
  }
  struct stat status {};
  if (calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    calls.close(fd);
    return LockFileState::not_a_file;
  }
  char text[64] = {};
  const ssize_t n = calls.read(fd, text, sizeof text - 1);
  calls.close(fd);
  if (n <= 0) return LockFileState::unreadable;
  // HDB writes the PID in ASCII ("%10d\n", other programs add words after
  // it); the old binary format is four bytes of int.
  bool ascii = true;
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\n' && c != ' ' && c != '\t' && (c < 0x20 || c > 0x7E)) ascii = false;
  }
  if (!ascii && n == 4) {
    int binary = 0;
    std::memcpy(&binary, text, sizeof binary);
    pid = binary;
    return pid > 0 ? LockFileState::names_pid : LockFileState::unreadable;
  }
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  const long value = std::strtol(p, &end, 10);
  if (end == p || value <= 0 || value > INT_MAX) return LockFileState::unreadable;
  pid = static_cast<pid_t>(value);
  return LockFileState::names_pid;
}

bool process_alive(TtyCalls& calls, pid_t pid) { return calls.kill(pid, 0) == 0 || errno == EPERM; }

// The PID of a live process that holds `lock`, or 0.
pid_t lock_holder(TtyCalls& calls, const std::string& lock) {
  if (lock.empty()) return 0;
  pid_t pid = 0;
  if (read_lock_file(calls, lock, pid) == LockFileState::names_pid && process_alive(calls, pid)) return pid;
  return 0;
}

enum class LockResult { taken, skipped, held, unreadable, not_a_file };

// Creates `lock` with our PID. A lock whose process is gone is stale and
// removed. Where the directory does not let us create it the line goes on
// without one: flock and TIOCEXCL still keep other programs out.
LockResult take_lock_file(TtyCalls& calls, const std::string& lock, pid_t& holder) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = calls.open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(calls.getpid()));
      const ssize_t written = calls.write(fd, text, static_cast<std::size_t>(n));
      (void)written;
      calls.close(fd);
      return LockResult::taken;
    }
    if (errno != EEXIST) return LockResult::skipped;
    pid_t pid = 0;
    switch (read_lock_file(calls, lock, pid)) {
      case LockFileState::absent:
        continue;  // removed in between: try again
      case LockFileState::unreadable:
        return LockResult::unreadable;
      case LockFileState::not_a_file:
        return LockResult::not_a_file;
      case LockFileState::names_pid:
        // Ours already: the same device opened again after it went away.
        if (pid == calls.getpid()) return LockResult::taken;
        if (process_alive(calls, pid)) {
          holder = pid;
          return LockResult::held;
        }
        if (calls.unlink(lock.c_str()) != 0 && errno != ENOENT) return LockResult::skipped;
        continue;
    }
  }
  return LockResult::skipped;
}

std::string lock_file_for(const std::string& path, const std::string& lock_dir) {
  if (lock_dir.empty()) return {};
  // A link such as /dev/serial/by-id/... locks under the device's own name,
  // as a program that opens /dev/ttyUSB0 directly would.
  std::string device = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    device = resolved;
    std::free(resolved);
  }
  const std::size_t slash = device.find_last_of('/');
  const std::string base = slash == std::string::npos ? device : device.substr(slash + 1);
  std::string dir = lock_dir;
  if (dir.back() != '/') dir += '/';
  return dir + "LCK.." + base;
}

// ------------------------------------------------------------ messages

std::string with_holder(const std::string& text, pid_t pid) {
  return pid > 0 ? text + " (PID " + std::to_string(pid) + ")" : text;
}

std::string group_hint(const std::string& path) {
  std::string group;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (const struct group* g = getgrgid(st.st_gid)) group = g->gr_name;
  }
  if (group.empty() || group == "root")
    return "vellomar: serial devices usually belong to group dialout; add yourself to it "
           "(sudo usermod -aG dialout $USER) and log in again";
  return "vellomar: " + path + " belongs to group " + group + "; add yourself to it (sudo usermod -aG " + group +
         " $USER) and log in again";
}

int retry_tcsetattr(TtyCalls& calls, int fd, const termios& settings) {
  int result = -1;
  for (int i = 0; i < 4; ++i) {
    result = calls.tcsetattr(fd, TCSANOW, &settings);
    if (result == 0 || errno != EINTR) break;
  }
  return result;
}

}  // namespace

namespace {

speed_t nearest_speed(double tenths) {
  speed_t best = kSpeeds[0].code;
  double best_ratio = 0;
  for (const StandardSpeed& s : kSpeeds) {
    const double ratio = tenths > s.tenths ? tenths / s.tenths : s.tenths / tenths;
    if (best_ratio == 0 || ratio < best_ratio) {
      best = s.code;
      best_ratio = ratio;
    }
  }
  return best;
}

bool standard_rate(std::uint32_t rate) {
  for (const StandardSpeed& s : kSpeeds)
    if (s.tenths == 10 * rate) return true;
  return false;
}

}  // namespace

speed_t speed_for_divisor(std::uint16_t divisor) {
  if (divisor == 0) divisor = 1;
  return nearest_speed(10.0 * kDivisorClock / divisor);
}

speed_t speed_for_rate(std::uint32_t rate) { return nearest_speed(10.0 * rate); }

tcflag_t frame_flags_for_lcr(std::uint8_t lcr) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tcflag_t flags = kSizes[lcr & kLcrWordLengthMask];
  if ((lcr & kLcrTwoStopBits) != 0) flags |= CSTOPB;
  if ((lcr & kLcrParityEnable) != 0) {
    flags |= PARENB;
    const bool even = (lcr & kLcrEvenParity) != 0;
    // Stick parity sends the inverse of the even-parity select bit: mark
    // (always 1) without it, space (always 0) with it. CMSPAR sends mark
    // with PARODD, space without.
    if (!even) flags |= PARODD;
    if ((lcr & kLcrStickParity) != 0) flags |= CMSPAR;
  }
  return flags;
}

SerialLine::SerialLine(TtyCalls& calls, const std::string& path, const SerialLineOptions& options)
    : TtyLine(calls, options.com_port, path.c_str(), options.notice_fd),
      path_(path),
      line_speed_(options.line_speed),
      com_port_(options.com_port),
      speed_notice_fd_(options.notice_fd) {}

std::unique_ptr<SerialLine> SerialLine::open(const std::string& path, const SerialLineOptions& options,
                                             OpenError& error, TtyCalls& calls) {
  error = OpenError{};
  const std::string lock = lock_file_for(path, options.lock_dir);
  auto fail = [&](OpenFailure failure, const std::string& reason) {
    error.failure = failure;
    error.message = "vellomar: cannot open " + path + ": " + reason;
    return std::unique_ptr<SerialLine>();
  };

  const int fd = calls.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) {
    const int e = errno;
    switch (e) {
      case ENOENT:
        return fail(OpenFailure::missing, std::strerror(e));
      case EACCES:
      case EPERM: {
        auto line = fail(OpenFailure::permission_denied, std::strerror(e));
        error.message += "\n" + group_hint(path);
        return line;
      }
      case EBUSY:
        return fail(OpenFailure::busy,
                    with_holder("busy, another program has it open exclusively", lock_holder(calls, lock)));
      default:
        return fail(OpenFailure::other, std::strerror(e));
    }
  }

  termios original{};
  if (calls.tcgetattr(fd, &original) != 0) {
    const int e = errno;
    calls.close(fd);
    if (e == ENOTTY || e == EINVAL) return fail(OpenFailure::not_a_tty, "not a tty");
    return fail(OpenFailure::other, std::strerror(e));
  }

  bool flocked = false;
  if (calls.flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flocked = true;
  } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
    calls.close(fd);
    return fail(OpenFailure::locked, with_holder("locked by another program", lock_holder(calls, lock)));
  }
  // Other flock errors (a file system without locks) leave the other two locks.

  std::string held_lock;
  if (!lock.empty()) {
    pid_t holder = 0;
    const LockResult result = take_lock_file(calls, lock, holder);
    if (result == LockResult::held || result == LockResult::unreadable || result == LockResult::not_a_file) {
      if (flocked) calls.flock(fd, LOCK_UN);
      calls.close(fd);
      if (result == LockResult::held)
        return fail(OpenFailure::locked, "locked by another program (PID " + std::to_string(holder) +
                                             ", lock file " + lock + ")");
      if (result == LockResult::not_a_file)
        return fail(OpenFailure::locked, "the lock file " + lock +
                                             " is not a regular file (a link, a FIFO, a device or a folder); "
                                             "remove it if no program uses the device");
      return fail(OpenFailure::locked,
                  "locked by another program (lock file " + lock + "; remove it if no program uses the device)");
    }
    if (result == LockResult::taken) held_lock = lock;
  }

  calls.ioctl(fd, TIOCEXCL, nullptr);

  std::unique_ptr<SerialLine> line(new SerialLine(calls, path, options));
  line->attach(fd, Marking::parmrk);
  line->locked_ = flocked;
  line->lock_file_ = held_lock;
  line->original_ = original;
  line->requested_ = original;
  line->device_ = original;
  line->restore_slot_ = register_line_restore(fd, original, held_lock.c_str());
  line->set_error_bits(kLsrFramingError | ((original.c_cflag & PARENB) != 0 ? kLsrParityError : 0));
  // Raw at once, in the frame the device already has: until the program
  // programs the UART nothing may echo or translate. A line with a speed
  // of its own runs at it from the start.
  termios raw = raw_settings(original);
  const std::uint32_t exact = line->put_speed(raw, 0);
  line->apply(raw);
  if (exact != 0 && &calls == &real_tty_calls()) line->set_exact_rate(exact);
  return line;
}

SerialLine::~SerialLine() { give_back(); }

termios SerialLine::raw_settings(const termios& base) {
  termios t = base;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY | IMAXBEL | IUCLC);
  // Breaks and parity/framing errors come through as marks in the data.
  t.c_iflag |= PARMRK | INPCK;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  // VMIN 1: an empty non-blocking read says EAGAIN, so a read of 0 can only
  // mean a hang-up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

void SerialLine::apply(const termios& settings) {
  requested_ = settings;
  if (retry_tcsetattr(calls_, fd_, settings) != 0 && vanished(errno)) return;
  // Read back: tcsetattr succeeds when it applied any part of the request.
  termios actual{};
  if (calls_.tcgetattr(fd_, &actual) == 0) {
    device_ = actual;
  } else {
    vanished(errno);
  }
}

void SerialLine::set_format(const machine::LineFormat& format) {
  SavedErrno guard;
  if (gone() || fd_ < 0) return;
  termios t = raw_settings(requested_);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  t.c_cflag |= frame_flags_for_lcr(format.lcr);
  const std::uint32_t exact = put_speed(t, format.divisor);
  // The mark does not say which error: without parity only framing is possible.
  set_error_bits(kLsrFramingError | ((format.lcr & kLcrParityEnable) != 0 ? kLsrParityError : 0));
  apply(t);
  if (exact != 0 && &calls_ == &real_tty_calls()) set_exact_rate(exact);
  if (format.divisor != 0)
    tell_line_speed(speed_notice_fd_, com_port_, line_speed_, (kDivisorClock + format.divisor / 2) / format.divisor,
                    speed_told_);
}

std::uint32_t SerialLine::put_speed(termios& t, std::uint16_t divisor) const {
  std::uint32_t rate = line_speed_;
  speed_t speed = 0;
  if (rate != 0) {
    speed = speed_for_rate(rate);
  } else if (divisor != 0) {
    speed = speed_for_divisor(divisor);
    // 110 (divisor 1047) is no whole rate: the table's B110 is meant.
    rate = kDivisorClock % divisor == 0 ? kDivisorClock / divisor : 0;
  } else {
    return 0;
  }
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return rate != 0 && !standard_rate(rate) ? rate : 0;
}

// A rate the termios table lacks (450 of the nine the program offers, or a
// line speed such as 250000) is set exactly where the kernel takes any rate
// (termios2 with BOTHER); where it does not, the nearest standard speed set
// before stays.
void SerialLine::set_exact_rate(std::uint32_t rate) {
  struct Termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
  };
  constexpr tcflag_t kBaudMask = 0010017;  // CBAUD
  constexpr tcflag_t kOtherRate = 0010000;  // BOTHER
  constexpr unsigned long kGet = _IOR('T', 0x2A, Termios2);
  constexpr unsigned long kSet = _IOW('T', 0x2B, Termios2);
  Termios2 t2{};
  if (::ioctl(fd_, kGet, &t2) != 0) return;
  t2.c_cflag = (t2.c_cflag & ~(kBaudMask | (kBaudMask << 16))) | kOtherRate | (kOtherRate << 16);
  t2.c_ispeed = rate;
  t2.c_ospeed = rate;
  ::ioctl(fd_, kSet, &t2);
}

void SerialLine::set_break(bool on, Time now) {
  SavedErrno guard;
  note_time(now);
  if (gone() || fd_ < 0) return;
  // A pty answers 0 and does nothing; a device holds the line spacing
  // until TIOCCBRK.
  if (calls_.ioctl(fd_, on ? TIOCSBRK : TIOCCBRK, nullptr) != 0) {
    vanished(errno);
    return;
  }
  break_on_ = on;
}

void SerialLine::set_modem_control(std::uint8_t mcr) {
  SavedErrno guard;
  mcr_ = mcr;
  if (gone() || fd_ < 0 || !modem_lines_supported_) return;
  int on = 0;
  int off = 0;
  ((mcr & kMcrDtr) != 0 ? on : off) |= TIOCM_DTR;
  ((mcr & kMcrRts) != 0 ? on : off) |= TIOCM_RTS;
  for (auto [request, bits] : {std::pair{TIOCMBIS, on}, std::pair{TIOCMBIC, off}}) {
    if (bits == 0) continue;
    if (calls_.ioctl(fd_, request, &bits) == 0) continue;
    if (errno == ENOTTY || errno == EINVAL) {
      modem_lines_supported_ = false;
      return;
    }
    if (vanished(errno)) return;
  }
}

std::uint8_t SerialLine::modem_status(Time now) {
  SavedErrno guard;
  note_time(now);
  // No cable: every input reads inactive.
  if (gone() || fd_ < 0) return 0;
  // A pty has no modem lines: report the null-modem cable a peer on the
  // other end would be wired through.
  constexpr std::uint8_t kNullModem = kMsrCts | kMsrDsr | kMsrDcd;
  if (!modem_lines_supported_) return kNullModem;
  if (modem_cached_ && now >= modem_read_at_ && now - modem_read_at_ < kModemPollInterval) return modem_cache_;
  int bits = 0;
  if (calls_.ioctl(fd_, TIOCMGET, &bits) != 0) {
    if (errno == ENOTTY || errno == EINVAL) {
      modem_lines_supported_ = false;
      return kNullModem;
    }
    if (vanished(errno)) return 0;
    return modem_cache_;  // a passing failure: keep what was last seen
  }
  std::uint8_t lines = 0;
  if ((bits & TIOCM_CTS) != 0) lines |= kMsrCts;
  if ((bits & TIOCM_DSR) != 0) lines |= kMsrDsr;
  if ((bits & TIOCM_RNG) != 0) lines |= kMsrRi;
  if ((bits & TIOCM_CAR) != 0) lines |= kMsrDcd;
  modem_cache_ = lines;
  modem_cached_ = true;
  modem_read_at_ = now;
  return lines;
}

void SerialLine::give_back() {
  if (fd_ < 0) return;
  if (!gone()) {
    drain_output(kCloseDrainBudget);
    if (break_on_) calls_.ioctl(fd_, TIOCCBRK, nullptr);
    calls_.ioctl(fd_, TIOCNXCL, nullptr);
    termios restore = original_;
    // "Leave port initialized": DTR and RTS stay up after we close, which
    // HUPCL would undo.
    if ((mcr_ & (kMcrDtr | kMcrRts)) != 0) restore.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    retry_tcsetattr(calls_, fd_, restore);
  }
  unregister_restore(restore_slot_);
  restore_slot_ = -1;
  // Unlock before close: some systems keep the modem lines from resetting
  // while the descriptor is still locked.
  if (locked_) calls_.flock(fd_, LOCK_UN);
  calls_.close(fd_);
  fd_ = -1;
  if (!lock_file_.empty()) calls_.unlink(lock_file_.c_str());
}

}  // namespace vellomar::host
