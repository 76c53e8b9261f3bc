// The serial device line on pseudo-terminal pairs the test makes itself:
// the line opens the slave as it would /dev/ttyUSB0, the test plays the far
// end on the master. A pty keeps speed, PARODD, CMSPAR and CSTOPB but
// forces CS8 and no parity, so what was asked is checked through the seam
// and what the pty kept is read back.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lines/serial_line.h"
#include "lines/tty_calls.h"
#include "machine/pc.h"
#include "machine/registers.h"

namespace vellomar::host {
namespace {

using namespace hw::uart;
using machine::ReceivedByte;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 5000;  // wide bound for bytes crossing a pty

// A pty pair: the test keeps the master, the line opens `slave`.
struct PtyPair {
  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) == 0) slave = name;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { close_master(); }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // Everything the line wrote, until `count` bytes came or the wait ran out.
  Bytes read_master(std::size_t count) const {
    Bytes got;
    while (got.size() < count) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      std::uint8_t buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  void write_master(const Bytes& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int master = -1;
  std::string slave;
};

// The real host calls, with what was asked of the device kept.
class RecordingCalls final : public TtyCalls {
 public:
  int open(const char* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
  int close(int fd) override { return real().close(fd); }
  int fstat(int fd, struct stat* status) override { return real().fstat(fd, status); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return real().read(fd, buffer, size); }
  ssize_t write(int fd, const void* buffer, std::size_t size) override { return real().write(fd, buffer, size); }
  int ioctl(int fd, unsigned long request, int* arg) override {
    requests.push_back(request);
    return real().ioctl(fd, request, arg);
  }
  int tcgetattr(int fd, termios* t) override { return real().tcgetattr(fd, t); }
  int tcsetattr(int fd, int when, const termios* t) override {
    asked.push_back(*t);
    return real().tcsetattr(fd, when, t);
  }
  int flock(int fd, int operation) override { return real().flock(fd, operation); }
  int fcntl(int fd, int command, int arg) override { return real().fcntl(fd, command, arg); }
  int unlink(const char* path) override { return real().unlink(path); }
  int kill(pid_t pid, int signal) override { return real().kill(pid, signal); }
  pid_t getpid() override { return real().getpid(); }
  machine::Time monotonic_ns() override { return real().monotonic_ns(); }

  std::vector<termios> asked;
  std::vector<unsigned long> requests;

 private:
  static TtyCalls& real() { return real_tty_calls(); }
};

class SerialLineOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pty.master, 0);
    ASSERT_FALSE(pty.slave.empty());
    char dir[] = "/tmp/vellomar-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    lock_dir = dir;
    ASSERT_EQ(::pipe(notice_pipe), 0);
    fcntl(notice_pipe[0], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    std::filesystem::remove_all(lock_dir);
    ::close(notice_pipe[0]);
    ::close(notice_pipe[1]);
  }
  SerialLineOptions options(bool lock_files = true) const {
    SerialLineOptions o;
    o.lock_dir = lock_files ? lock_dir : "";
    o.notice_fd = notice_pipe[1];
    return o;
  }
  std::unique_ptr<SerialLine> open_line(TtyCalls& calls = real_tty_calls()) {
    auto line = SerialLine::open(pty.slave, options(), error, calls);
    EXPECT_NE(line, nullptr) << error.message;
    return line;
  }
  std::string lock_file() const {
    return lock_dir + "/LCK.." + pty.slave.substr(pty.slave.find_last_of('/') + 1);
  }
  std::string notices() const {
    char buffer[512];
    const ssize_t n = ::read(notice_pipe[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // What the line receives until `count` characters came or the wait ran out.
  static std::vector<ReceivedByte> receive(SerialLine& line, std::size_t count) {
    std::vector<ReceivedByte> got;
    for (int rounds = 0; got.size() < count && rounds < 100; ++rounds) {
      pollfd p{line.wait_fd(), POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      ReceivedByte buffer[64];
      const std::size_t n = line.receive(buffer, 64, 0);
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  termios slave_settings() const {
    termios t{};
    // The master's termios are the slave's.
    EXPECT_EQ(::tcgetattr(pty.master, &t), 0);
    return t;
  }

  PtyPair pty;
  std::string lock_dir;
  int notice_pipe[2] = {-1, -1};
  OpenError error;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_F(SerialLineOnPty, EveryFrameIsAskedAndWhatThePtyKeepsReadsBack) {
  struct Parity {
    std::uint8_t lcr_bits;
    tcflag_t flags;
  };
  const Parity parities[] = {
      {0x00, 0}, {0x08, PARENB | PARODD}, {0x18, PARENB}, {0x28, PARENB | PARODD | CMSPAR}, {0x38, PARENB | CMSPAR},
  };
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  const std::pair<std::uint16_t, speed_t> speeds[] = {{1047, B110}, {384, B300}, {96, B1200}, {12, B9600}};
  RecordingCalls calls;
  auto line = open_line(calls);
  ASSERT_NE(line, nullptr);
  int round = 0;
  for (const Parity& p : parities) {
    for (int bits = 5; bits <= 8; ++bits) {
      for (int stop = 1; stop <= 2; ++stop) {
        const auto lcr = static_cast<std::uint8_t>(p.lcr_bits | (bits - 5) | ((stop - 1) * 4));
        const auto [divisor, speed] = speeds[round++ % 4];
        SCOPED_TRACE("lcr " + std::to_string(lcr) + " divisor " + std::to_string(divisor));
        calls.asked.clear();
        line->set_format({divisor, lcr});
        ASSERT_EQ(calls.asked.size(), 1u);
        const termios& asked = calls.asked[0];
        EXPECT_EQ(asked.c_cflag & CSIZE, sizes[bits - 5]);
        EXPECT_EQ(asked.c_cflag & (PARENB | PARODD | CMSPAR), p.flags);
        EXPECT_EQ((asked.c_cflag & CSTOPB) != 0, stop == 2);
        EXPECT_EQ(cfgetospeed(&asked), speed);
        EXPECT_TRUE(same_settings(line->requested_settings(), asked));
        // What the pty kept, seen from the far end too.
        const termios kept = slave_settings();
        EXPECT_TRUE(same_settings(line->device_settings(), kept));
        EXPECT_EQ(cfgetospeed(&kept), speed);
        EXPECT_EQ(cfgetispeed(&kept), speed);
        EXPECT_EQ(kept.c_cflag & (PARODD | CMSPAR), p.flags & (PARODD | CMSPAR));
        EXPECT_EQ((kept.c_cflag & CSTOPB) != 0, stop == 2);
        EXPECT_EQ(kept.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));  // the pty's own rule
        EXPECT_EQ(kept.c_iflag & (PARMRK | INPCK), static_cast<tcflag_t>(PARMRK | INPCK));
        EXPECT_EQ(kept.c_lflag & (ICANON | ECHO), 0u);
      }
    }
  }
}

TEST_F(SerialLineOnPty, BytesCrossBothWaysAndFfSurvives) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  line->set_format({12, 0x03});
  const Bytes out{'h', 'i', 0xFF, 0x00, 0xFF, 0xFF, '\r', '\n', 0x80, 0x11, 0x13, 0x03};
  for (std::uint8_t b : out) line->transmit(b, 0);
  line->flush_output();
  EXPECT_EQ(pty.read_master(out.size()), out);

  const Bytes in{'o', 'k', 0xFF, 0x00, 0x00, 0xFF, 0xFF, '\r', 0x7F, 0x03, 0x1A};
  pty.write_master(in);
  const std::vector<ReceivedByte> got = receive(*line, in.size());
  ASSERT_EQ(got.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(got[i].value, in[i]) << i;
    EXPECT_EQ(got[i].errors, 0) << i;  // data bytes only: a pty never marks errors
  }
}

TEST_F(SerialLineOnPty, SettingsFoundAtOpenAreBackAfterClose) {
  termios before = slave_settings();
  // A cooked terminal at 2400 baud with HUPCL, as another program might
  // have left it.
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL;
  before.c_cflag |= HUPCL;
  cfsetispeed(&before, B2400);
  cfsetospeed(&before, B2400);
  ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &before), 0);
  before = slave_settings();
  {
    auto line = open_line();
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(same_settings(slave_settings(), before));  // raw while in use
    line->set_format({384, 0x1E});
    line->set_break(true, 0);
    line->set_break(false, 0);
    line->set_modem_control(0);
  }
  EXPECT_TRUE(same_settings(slave_settings(), before));
}

TEST_F(SerialLineOnPty, LeavingTheLinesUpClearsHupclOnly) {
  termios before = slave_settings();
  before.c_cflag |= HUPCL;
  ASSERT_EQ(::tcsetattr(pty.master, TCSANOW, &before), 0);
  before = slave_settings();
  {
    auto line = open_line();
    ASSERT_NE(line, nullptr);
    line->set_modem_control(kMcrDtr | kMcrRts | kMcrOut2);
  }
  termios after = slave_settings();
  EXPECT_EQ(after.c_cflag & HUPCL, 0u);
  after.c_cflag |= HUPCL;
  EXPECT_TRUE(same_settings(after, before));
}

TEST_F(SerialLineOnPty, PtyHasNoModemLinesSoMsrIsANullModemCable) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  line->set_modem_control(0x0B);
  EXPECT_EQ(line->modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
  EXPECT_FALSE(line->modem_lines_supported());
  EXPECT_FALSE(line->gone());
}

TEST_F(SerialLineOnPty, ASecondOpenOfTheSameDeviceIsRefused) {
  auto first = open_line();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->lock_file(), lock_file());
  pid_t pid = 0;
  {
    FILE* f = std::fopen(lock_file().c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[32] = {};
    ASSERT_EQ(std::fread(text, 1, sizeof text, f), 11u);  // HDB: "%10d\n"
    std::fclose(f);
    pid = std::atoi(text);
    EXPECT_EQ(pid, getpid());
  }
  OpenError second_error;
  auto second = SerialLine::open(pty.slave, options(), second_error);
  EXPECT_EQ(second, nullptr);
  // As root TIOCEXCL does not stop the open and flock refuses; otherwise
  // the open itself is refused as busy. Either way the holder is named.
  EXPECT_TRUE(second_error.failure == OpenFailure::locked || second_error.failure == OpenFailure::busy);
  EXPECT_EQ(second_error.message.rfind("vellomar: cannot open " + pty.slave + ": ", 0), 0u) << second_error.message;
  EXPECT_NE(second_error.message.find("(PID " + std::to_string(pid)), std::string::npos) << second_error.message;
  // The refused attempt did not take the first one's lock file away.
  EXPECT_TRUE(std::filesystem::exists(lock_file()));

  first.reset();
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  auto third = SerialLine::open(pty.slave, options(), second_error);
  EXPECT_NE(third, nullptr) << second_error.message;
}

TEST_F(SerialLineOnPty, AnotherProgramsFlockKeepsUsOut) {
  const int other = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto line = SerialLine::open(pty.slave, options(false), error);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(error.failure, OpenFailure::locked);
  EXPECT_EQ(error.message, "vellomar: cannot open " + pty.slave + ": locked by another program");
  ::close(other);
  line = SerialLine::open(pty.slave, options(false), error);
  EXPECT_NE(line, nullptr) << error.message;
}

TEST_F(SerialLineOnPty, AnotherProgramsLockFileKeepsUsOut) {
  // PID 1 always runs; "%10d minicom user\n" as one such program writes it.
  {
    FILE* f = std::fopen(lock_file().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%10d minicom user\n", 1);
    std::fclose(f);
  }
  auto line = SerialLine::open(pty.slave, options(), error);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(error.failure, OpenFailure::locked);
  EXPECT_EQ(error.message,
            "vellomar: cannot open " + pty.slave + ": locked by another program (PID 1, lock file " + lock_file() + ")");
  EXPECT_TRUE(std::filesystem::exists(lock_file()));
}

// The lock directory is everyone's: what another user plants under our
// lock's name is refused at once, neither opened through nor removed.
TEST_F(SerialLineOnPty, WhatIsNoRegularFileIsNoLockFile) {
  const std::string other = lock_dir + "/other";
  {
    FILE* f = std::fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%10d\n", 1);  // a live process, through a link
    std::fclose(f);
  }
  struct Case {
    const char* what;
    bool (*plant)(const std::string& lock, const std::string& other);
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& lock, const std::string&) { return ::mkfifo(lock.c_str(), 0666) == 0; }},
      {"a link to a terminal",
       [](const std::string& lock, const std::string&) { return ::symlink("/dev/tty", lock.c_str()) == 0; }},
      {"a link to a lock file",
       [](const std::string& lock, const std::string& to) { return ::symlink(to.c_str(), lock.c_str()) == 0; }},
      {"a link to nothing",
       [](const std::string& lock, const std::string&) { return ::symlink("/nonexistent", lock.c_str()) == 0; }},
      {"a folder", [](const std::string& lock, const std::string&) { return ::mkdir(lock.c_str(), 0777) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant(lock_file(), other));
    auto line = SerialLine::open(pty.slave, options(), error);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(error.failure, OpenFailure::locked);
    EXPECT_EQ(error.message, "vellomar: cannot open " + pty.slave + ": the lock file " + lock_file() +
                                 " is not a regular file (a link, a FIFO, a device or a folder); remove it if no "
                                 "program uses the device");
    EXPECT_TRUE(std::filesystem::symlink_status(lock_file()).type() != std::filesystem::file_type::not_found);
    std::filesystem::remove(lock_file());
  }
  EXPECT_EQ(std::filesystem::file_size(other), 11u) << "the file behind a link is left as it was";
}

TEST_F(SerialLineOnPty, ARunningLineKeepsAnotherProcessOut) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another program that locks the same way.
    OpenError child_error;
    auto other = SerialLine::open(pty.slave, options(), child_error);
    _exit(other == nullptr && child_error.message.find("(PID " + std::to_string(getppid())) != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SerialLineOnPty, HangUpQuietsTheLineWithOneNotice) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  pty.write_master({'a', 'b'});
  const auto got = receive(*line, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].value, 'b');

  pty.close_master();  // the far end vanishes, as an unplugged adapter
  ReceivedByte buffer[8];
  EXPECT_EQ(line->receive(buffer, 8, 0), 0u);
  EXPECT_TRUE(line->gone());
  EXPECT_EQ(notices(), "vellomar: COM1 line " + pty.slave + " is gone (hung up)\r\n");
  EXPECT_EQ(line->wait_fd(), -1);
  EXPECT_EQ(line->modem_status(machine::kSecond), 0);
  line->transmit('x', 0);
  line->set_format({12, 0x03});
  EXPECT_EQ(line->receive(buffer, 8, 0), 0u);
  EXPECT_EQ(notices(), "");
  line.reset();
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

// ------------------------------------------------------------ through the emulated PC

// The UART programmed through its registers, as a driver does it.
class SerialLineOnMachine : public SerialLineOnPty {
 protected:
  void SetUp() override {
    SerialLineOnPty::SetUp();
    line = open_line(calls);
    ASSERT_NE(line, nullptr);
    pc.wire_com(1, line.get());
  }
  void program(std::uint16_t divisor, std::uint8_t lcr) {
    pc.io_write(hw::kCom1Base + kLcr, kLcrDlab);
    pc.io_write(hw::kCom1Base + kDll, static_cast<std::uint8_t>(divisor & 0xFF));
    pc.io_write(hw::kCom1Base + kDlm, static_cast<std::uint8_t>(divisor >> 8));
    pc.io_write(hw::kCom1Base + kLcr, lcr);
    pc.io_write(hw::kCom1Base + kMcr, kMcrDtr | kMcrRts | kMcrOut2);
  }
  // THR written once LSR shows it empty; false when it never did.
  bool put(std::uint8_t byte) {
    for (int i = 0; i < 65535; ++i) {
      if ((pc.io_read(hw::kCom1Base + kLsr) & kLsrThre) != 0) {
        pc.io_write(hw::kCom1Base + kThr, byte);
        return true;
      }
    }
    return false;
  }
  // RBR read while LSR shows data, until `count` came or many polls passed.
  Bytes get(std::size_t count) {
    Bytes got;
    for (int i = 0; i < 200000 && got.size() < count; ++i) {
      if ((pc.io_read(hw::kCom1Base + kLsr) & kLsrDataReady) != 0) got.push_back(pc.io_read(hw::kCom1Base + kRbr));
    }
    return got;
  }

  RecordingCalls calls;
  std::unique_ptr<SerialLine> line;
  machine::Pc pc{machine::ClockMode::virtual_clock};
};

TEST_F(SerialLineOnMachine, ProgrammedUartSetsTheDevice) {
  struct Case {
    std::uint16_t divisor;
    std::uint8_t lcr;
    speed_t speed;
    tcflag_t frame;
  };
  // The nine rates, with a frame of each kind.
  const Case cases[] = {
      {1047, 0x03, B110, CS8},
      {768, 0x0A, B150, CS7 | PARENB | PARODD},
      {384, 0x1E, B300, CS7 | PARENB | CSTOPB},
      {256, 0x2F, B600, CS8 | PARENB | PARODD | CMSPAR | CSTOPB},
      {192, 0x38, B600, CS5 | PARENB | CMSPAR},
      {96, 0x05, B1200, CS6 | CSTOPB},
      {48, 0x0C, B2400, CS5 | PARENB | PARODD | CSTOPB},
      {24, 0x19, B4800, CS6 | PARENB},
      {12, 0x2A, B9600, CS7 | PARENB | PARODD | CMSPAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    calls.asked.clear();
    program(c.divisor, c.lcr);
    // Applied once, when the divisor latch closed: no half-programmed frame.
    ASSERT_EQ(calls.asked.size(), 1u);
    const termios& asked = calls.asked[0];
    EXPECT_EQ(cfgetospeed(&asked), c.speed);
    EXPECT_EQ(asked.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.frame);
    const termios kept = slave_settings();
    EXPECT_EQ(cfgetospeed(&kept), c.speed);
    EXPECT_EQ(kept.c_cflag & (PARODD | CMSPAR | CSTOPB), c.frame & (PARODD | CMSPAR | CSTOPB));
  }
}

TEST_F(SerialLineOnMachine, ThrGoesOutAtTheCharacterPaceAndThePeerArrivesInRbr) {
  const Bytes in{'p', 'e', 'e', 'r', 0xFF, 0x00, 0xFF};
  pty.write_master(in);
  // Let the bytes cross the pty before the machine runs on virtual time.
  pollfd p{line->wait_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);

  program(96, 0x03);  // 1200 baud, 8N1
  EXPECT_EQ(get(in.size()), in);

  const Bytes out{'h', 'e', 'l', 'l', 'o', 0xFF, 0x00, 0xFF, 'x', 'y'};
  const machine::Time start = pc.now();
  for (std::uint8_t b : out) ASSERT_TRUE(put(b));
  const machine::Time elapsed = pc.now() - start;
  for (int i = 0; i < 65535 && (pc.io_read(hw::kCom1Base + kLsr) & kLsrTemt) == 0; ++i) {
  }
  EXPECT_EQ(pty.read_master(out.size()), out);
  // 10 bits a frame: the last byte could enter THR only after all but two
  // had left the shift register.
  const machine::Time frame = 10 * machine::kSecond / 1200;
  EXPECT_GE(elapsed, static_cast<machine::Time>(out.size() - 2) * frame);
}

TEST_F(SerialLineOnMachine, BreakBitAndModemControlReachTheLine) {
  program(12, 0x03);
  calls.requests.clear();
  pc.io_write(hw::kCom1Base + kLcr, 0x03 | kLcrBreak);
  EXPECT_EQ(calls.requests, std::vector<unsigned long>{TIOCSBRK});
  pc.io_write(hw::kCom1Base + kLcr, 0x03);
  EXPECT_EQ(calls.requests, (std::vector<unsigned long>{TIOCSBRK, TIOCCBRK}));
  // The frame is not re-sent for a break.
  calls.asked.clear();
  pc.io_write(hw::kCom1Base + kLcr, 0x03 | kLcrBreak);
  pc.io_write(hw::kCom1Base + kLcr, 0x03);
  EXPECT_TRUE(calls.asked.empty());
  // A pty has no modem lines: MSR shows the null-modem cable.
  EXPECT_EQ(pc.io_read(hw::kCom1Base + kMsr) & kMsrLineBits, kMsrCts | kMsrDsr | kMsrDcd);
  EXPECT_FALSE(line->gone());
}

}  // namespace
}  // namespace vellomar::host
