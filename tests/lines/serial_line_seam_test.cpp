// The serial device line against a fake of the host calls, fed with what a
// real device gives and a pty cannot: break and modem-line ioctls, modem
// inputs, PARMRK marks split across reads, an unplugged adapter, locks held
// by other programs.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lines/serial_line.h"
#include "lines/tty_calls.h"
#include "machine/registers.h"

namespace vellomar::machine {
// Declared in the namespace of ReceivedByte so that argument-dependent lookup finds it. The vector
// comparisons behind EXPECT_EQ run inside the standard library and would not see an operator
// placed in the host namespace below.
static bool operator==(const ReceivedByte& a, const ReceivedByte& b) {
  return a.value == b.value && a.errors == b.errors;
}
// GoogleTest prints mismatched values through this operator. The casts to int keep an 8-bit value
// from being streamed as a raw character, so an 'a' without errors prints as {97,0}.
static std::ostream& operator<<(std::ostream& os, const ReceivedByte& b) {
  return os << "{" << int(b.value) << "," << int(b.errors) << "}";
}
}  // namespace vellomar::machine

namespace vellomar::host {
namespace {

using namespace hw::uart;
using machine::ReceivedByte;
using machine::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kDevice = "/dev/ttyFAKE0";
constexpr const char* kLockDir = "/fake/lock";
// The lock file name is the lock directory, the prefix LCK.. and the last component of the device
// path. It has to agree with kDevice and kLockDir if either is changed.
constexpr const char* kLockFile = "/fake/lock/LCK..ttyFAKE0";
// The fake tells its descriptors apart by number: 40 is the device, 41 takes notices, and lock
// files count up from 60. New constants must stay clear of these ranges.
constexpr int kDeviceFd = 40;
constexpr int kNoticeFd = 41;
constexpr pid_t kOwnPid = 4242;

// One answer of the device to read().
struct Read {
  // A read may take part of an entry but does not join two entries, so the border between entries
  // is where a test splits a mark. An entry with neither bytes, error nor eof would make read()
  // return 0, the same as a hang-up.
  Bytes bytes;
  // An entry with an error or eof delivers that alone; bytes placed in the same entry would be
  // dropped. The error wins if both are set.
  int error = 0;  // errno when nonzero
  bool eof = false;
};

// The host as a real serial device and a lock directory would answer.
class FakeTty : public TtyCalls {
 public:
  // The device starts in cooked mode with echo, signals, software and hardware flow control and
  // HUPCL all on. Each flag that raw mode must clear is therefore visibly set beforehand, and the
  // copy in original is what a close has to bring back.
  FakeTty() {
    settings.c_iflag = ICRNL | IXON | BRKINT;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_lflag = ICANON | ECHO | ISIG;
    settings.c_cflag = CS8 | CREAD | HUPCL | CRTSCTS;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    original = settings;
  }

  // Two paths are modelled: the device itself and anything that starts with the lock directory.
  // The attempt is logged before its outcome is known, so refused opens appear in the log too.
  int open(const char* path, int flags, mode_t) override {
    log.push_back(std::string("open ") + path);
    const std::string p = path;
    if (p == kDevice) {
      if (open_errno != 0) return fail(open_errno);
      device_open = true;
      return kDeviceFd;
    }
    if (p.rfind(kLockDir, 0) == 0) {
      const bool exists = files.count(p) != 0;
      if ((flags & O_CREAT) != 0) {
        // O_CREAT with O_EXCL on an existing file fails, which is what makes creating a lock file
        // an atomic claim. This check comes before the one for a writable directory, so an
        // existing file gives EEXIST even in an unwritable directory.
        if (exists && (flags & O_EXCL) != 0) return fail(EEXIST);
        if (!lock_dir_writable) return fail(EACCES);
        files[p].clear();
      } else if (!exists) {
        return fail(ENOENT);
      }
      const int fd = next_file_fd++;
      // Each open gets a fresh descriptor with its own read offset, starting at 0. The contents
      // stay in files under the path, so they outlast the descriptor.
      file_fds[fd] = {p, 0};
      return fd;
    }
    return fail(ENOENT);
  }
  int fstat(int fd, struct stat* status) override {
    *status = {};
    // The device reports itself as a character device and lock files as regular files, so code
    // that checks the file type before using a descriptor gets a realistic answer.
    if (fd == kDeviceFd) status->st_mode = S_IFCHR | 0660;
    else if (file_fds.count(fd) != 0) status->st_mode = S_IFREG | 0644;
    else return fail(EBADF);
    return 0;
  }
  int close(int fd) override {
    log.push_back("close " + std::to_string(fd));
    if (fd == kDeviceFd) device_open = false;
    file_fds.erase(fd);
    return 0;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (fd != kDeviceFd) {
      auto it = file_fds.find(fd);
      if (it == file_fds.end()) return fail(EBADF);
      const std::string& text = files[it->second.first];
      // Bytes left after this descriptor's offset. Once the text is used up this is 0, which the
      // caller sees as end of file.
      const std::size_t n = std::min(size, text.size() - it->second.second);
      std::memcpy(buffer, text.data() + it->second.second, n);
      it->second.second += n;
      return static_cast<ssize_t>(n);
    }
    // Counted before the outcome is decided, so an attempt that ends in EAGAIN counts as well. The
    // unplug test relies on this to show that a dead line does not even try to read.
    ++device_reads;
    // An empty script means a quiet but healthy device: a non-blocking read gives EAGAIN, whereas
    // a return of 0 stands for a hang-up.
    if (reads.empty()) return fail(EAGAIN);
    Read& next = reads.front();
    if (next.error != 0 || next.eof) {
      // Copied out first because next refers to the front entry, which pop_front destroys.
      const int error = next.error;
      reads.pop_front();
      return error != 0 ? fail(error) : 0;
    }
    const std::size_t n = std::min(size, next.bytes.size());
    std::memcpy(buffer, next.bytes.data(), n);
    // What did not fit into the caller's buffer stays at the front for the next read. The entry is
    // removed when its last byte is taken, so small reads lose nothing.
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.bytes.empty()) reads.pop_front();
    return static_cast<ssize_t>(n);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // Notices are accepted whole and kept apart from device output. They are not subject to
    // write_budget or write_errno, so the line can still report a device that has failed.
    if (fd == kNoticeFd) {
      notices.append(reinterpret_cast<const char*>(p), size);
      return static_cast<ssize_t>(size);
    }
    if (fd != kDeviceFd) {
      auto it = file_fds.find(fd);
      if (it == file_fds.end()) return fail(EBADF);
      files[it->second.first].append(reinterpret_cast<const char*>(p), size);
      return static_cast<ssize_t>(size);
    }
    ++device_writes;
    if (write_errno != 0) return fail(write_errno);
    // The budget is the room left in the device's output buffer. A write larger than it is cut
    // short, and with no room left the call fails with EAGAIN. With a budget of 3, five
    // single-byte writes give three successes and two EAGAINs.
    const std::size_t n = std::min(size, write_budget);
    if (n == 0) return fail(EAGAIN);
    write_budget -= n;
    written.insert(written.end(), p, p + n);
    return static_cast<ssize_t>(n);
  }
  int ioctl(int fd, unsigned long request, int* arg) override {
    if (fd != kDeviceFd) return fail(EBADF);
    // Recorded before any failure is decided, so a refused request still counts. The value is what
    // the argument held on entry, or 0 for a null pointer; for TIOCMGET it is therefore not the
    // answer.
    ioctls.push_back({request, arg != nullptr ? *arg : 0});
    if (request == TIOCMGET) {
      if (modem_errno != 0) return fail(modem_errno);
      *arg = modem_bits;
      return 0;
    }
    // Setting or clearing DTR and RTS leaves modem_bits alone, since that field stands for what
    // the device reports. Tests check the outputs through the recorded arguments instead.
    if (request == TIOCMBIS || request == TIOCMBIC) {
      if (modem_errno != 0) return fail(modem_errno);
      return 0;
    }
    if ((request == TIOCSBRK || request == TIOCCBRK) && break_errno != 0) return fail(break_errno);
    return 0;
  }
  int tcgetattr(int fd, termios* t) override {
    if (fd != kDeviceFd) return fail(ENOTTY);
    if (tcgetattr_errno != 0) return fail(tcgetattr_errno);
    *t = settings;
    return 0;
  }
  int tcsetattr(int fd, int, const termios* t) override {
    if (fd != kDeviceFd) return fail(ENOTTY);
    log.push_back("tcsetattr");
    // The request is stored before the device alters it, so asked holds what the line wanted and
    // settings what the device really uses. They differ when forces_cs8 is on.
    asked.push_back(*t);
    settings = *t;
    // The call still returns 0, as tcsetattr may when just part of the request was honoured.
    // Reading the settings back is the way to notice the difference.
    if (forces_cs8) settings.c_cflag = (settings.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    return 0;
  }
  int flock(int fd, int operation) override {
    log.push_back("flock " + std::to_string(operation));
    if (fd != kDeviceFd) return fail(EBADF);
    // The simulated conflict hits exclusive requests alone; LOCK_UN goes through, so an unlock can
    // be logged in any case.
    if ((operation & LOCK_EX) != 0 && flock_errno != 0) return fail(flock_errno);
    return 0;
  }
  int fcntl(int fd, int command, int arg) override {
    if (fd != kDeviceFd) return fail(EBADF);
    // Flags written with F_SETFL are kept and returned by F_GETFL, so a test can see a single flag
    // being dropped. Other commands on the device succeed without effect.
    if (command == F_GETFL) return status_flags;
    if (command == F_SETFL) status_flags = arg;
    return 0;
  }
  int unlink(const char* path) override {
    log.push_back(std::string("unlink ") + path);
    return files.erase(path) != 0 ? 0 : fail(ENOENT);
  }
  // Models the probe for a living process: success if the PID is in live, ESRCH if not. The signal
  // number is ignored, so nothing is removed from live.
  int kill(pid_t pid, int) override { return live.count(pid) != 0 ? 0 : fail(ESRCH); }
  pid_t getpid() override { return kOwnPid; }
  // Host time stands still unless a test moves clock. This makes retry times exact, but code that
  // waits for time to pass sees no progress by itself.
  Time monotonic_ns() override { return clock; }

  std::size_t count_ioctls(unsigned long request) const {
    return static_cast<std::size_t>(
        std::count_if(ioctls.begin(), ioctls.end(), [&](const auto& call) { return call.first == request; }));
  }
  // Searches from the newest call backwards. The result -1 means the request was not made, which
  // differs from 0, the value stored for a null argument.
  int last_arg(unsigned long request) const {
    for (auto it = ioctls.rbegin(); it != ioctls.rend(); ++it)
      if (it->first == request) return it->second;
    return -1;
  }
  // Index of the first matching entry, or log.size() if there is none. In a chain of order checks
  // the last entry must also be compared with log.size(), because a missing entry would otherwise
  // pass as coming last.
  std::size_t position(const std::string& entry) const {
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
  }

  // Device behaviour.
  termios settings{};
  // Snapshot of the settings before the line touches the device, the reference for what a close
  // restores.
  termios original{};
  int open_errno = 0;
  int tcgetattr_errno = 0;
  int flock_errno = 0;
  // Applies to TIOCMGET, TIOCMBIS and TIOCMBIC alike. The tests use ENOTTY and EINVAL for a host
  // without modem lines, and EIO and ENXIO for a device that has vanished.
  int modem_errno = 0;
  int break_errno = 0;
  int write_errno = 0;
  int modem_bits = 0;
  bool forces_cs8 = false;
  std::size_t write_budget = SIZE_MAX;
  std::deque<Read> reads;
  // O_ASYNC starts out set so that the unplug test can see it being cleared.
  int status_flags = O_RDWR | O_NONBLOCK | O_ASYNC;
  // Lock directory and processes.
  bool lock_dir_writable = true;
  std::map<std::string, std::string> files;
  // The fake's own process and one foreign program, 777. A lock file that names any other PID is
  // stale.
  std::set<pid_t> live{kOwnPid, 777};
  Time clock = 1'000'000'000;

  // What the line did.
  bool device_open = false;
  std::size_t device_reads = 0;
  std::size_t device_writes = 0;
  Bytes written;
  std::string notices;
  std::vector<std::pair<unsigned long, int>> ioctls;
  std::vector<termios> asked;
  // Holds open, close, flock, tcsetattr and unlink in call order. Reads, writes and ioctls are not
  // in it; they have their own counters and lists.
  std::vector<std::string> log;

 private:
  // Sets errno and returns -1, the failure convention of the system calls, so each fake call can
  // fail in one expression.
  static int fail(int error) {
    errno = error;
    return -1;
  }
  // Maps a lock file descriptor to its path and read offset.
  std::map<int, std::pair<std::string, std::size_t>> file_fds;
  int next_file_fd = 60;
};

// Each test gets a new fake and a new error. Tests with several cases reset the fake by
// assignment, which is sound because the line of the previous case is local to the loop body and
// already destroyed; a line that outlived its pass would find its host changed underneath.
class SerialLineSeam : public ::testing::Test {
 protected:
  std::unique_ptr<SerialLine> open_line() {
    SerialLineOptions options;
    options.lock_dir = kLockDir;
    options.notice_fd = kNoticeFd;
    return SerialLine::open(kDevice, options, error, fake);
  }
  std::vector<ReceivedByte> receive_all(SerialLine& line, std::size_t max = 64) {
    std::vector<ReceivedByte> got;
    std::vector<ReceivedByte> buffer(max);
    // The pass limit turns a line that makes no progress into a failed comparison instead of a
    // hang. A receive of 0 does not end the loop while entries remain, since a read holding just
    // the start of a mark, such as a lone FF, yields no byte yet.
    for (int pass = 0; pass < 1000; ++pass) {
      const std::size_t n = line.receive(buffer.data(), max, fake.clock);
      // A short read ends a receive; the machine asks again at its next
      // look, as this loop does while the device still has bytes.
      if (n == 0 && fake.reads.empty()) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }

  FakeTty fake;
  OpenError error;
};

// ------------------------------------------------------------ open and close

TEST_F(SerialLineSeam, OpenTakesAllThreeLocksAndGoesRaw) {
  auto line = open_line();
  ASSERT_NE(line, nullptr) << error.message;
  EXPECT_EQ(error.failure, OpenFailure::none);
  EXPECT_LT(fake.position("flock " + std::to_string(LOCK_EX | LOCK_NB)), fake.log.size());
  EXPECT_EQ(fake.count_ioctls(TIOCEXCL), 1u);
  ASSERT_EQ(fake.files.count(kLockFile), 1u);
  EXPECT_EQ(fake.files[kLockFile], "      4242\n");  // HDB: ten digits, newline
  EXPECT_EQ(line->lock_file(), kLockFile);

  ASSERT_FALSE(fake.asked.empty());
  const termios& t = fake.asked.back();
  EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | IGNPAR | ISTRIP | ICRNL | IXON | IXOFF), 0u);
  // PARMRK with INPCK makes the terminal driver put errors in the data: FF 00 X for a bad byte X,
  // FF 00 00 for a break, and FF FF for a plain FF. The decoding tested further down depends on
  // both flags.
  EXPECT_EQ(t.c_iflag & (PARMRK | INPCK), static_cast<tcflag_t>(PARMRK | INPCK));
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  // CLOCAL makes the driver ignore the carrier line, so a device without DCD stays usable; CREAD
  // enables the receiver.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  // Until the program programs the UART the device keeps its speed and frame.
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

TEST_F(SerialLineSeam, CloseGivesEverythingBackInOrder) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  // With MCR 0 both DTR and RTS are down, so the saved HUPCL can come back unchanged. The next
  // test covers the other case.
  line->set_modem_control(0);
  // position() returns the first match, so entries from opening must go before the order of
  // closing can be checked.
  fake.log.clear();
  line.reset();
  EXPECT_EQ(fake.count_ioctls(TIOCNXCL), 1u);
  ASSERT_FALSE(fake.asked.empty());
  const termios& restored = fake.asked.back();
  EXPECT_EQ(restored.c_iflag, fake.original.c_iflag);
  EXPECT_EQ(restored.c_oflag, fake.original.c_oflag);
  EXPECT_EQ(restored.c_lflag, fake.original.c_lflag);
  EXPECT_EQ(restored.c_cflag, fake.original.c_cflag);  // HUPCL included: MCR left the lines down
  const std::size_t unlock = fake.position("flock " + std::to_string(LOCK_UN));
  const std::size_t close = fake.position("close " + std::to_string(kDeviceFd));
  const std::size_t unlink = fake.position(std::string("unlink ") + kLockFile);
  // Settings go back while the lock is still held, and the lock file goes last, after the device
  // is closed. Otherwise another program could take the device and have its settings overwritten.
  // The final comparison with log.size() proves that each step in the chain happened.
  EXPECT_LT(fake.position("tcsetattr"), unlock);
  EXPECT_LT(unlock, close);
  EXPECT_LT(close, unlink);
  EXPECT_LT(unlink, fake.log.size());
  EXPECT_FALSE(fake.device_open);
  EXPECT_EQ(fake.files.count(kLockFile), 0u);
}

// HUPCL makes the driver drop the modem lines at the last close. If the program left DTR or RTS
// up, restoring the flag would pull them down, so it is cleared. MCR 0x0B has both lines up; 0x08
// has neither and keeps the flag.
TEST_F(SerialLineSeam, LinesLeftUpAtCloseClearHupcl) {
  struct Case {
    std::uint8_t mcr;
    bool hupcl_kept;
  };
  for (const Case& c : {Case{0x0B, false}, Case{kMcrDtr, false}, Case{kMcrRts, false}, Case{0x08, true},
                        Case{0x00, true}}) {
    SCOPED_TRACE(int(c.mcr));
    fake = FakeTty();
    auto line = open_line();
    ASSERT_NE(line, nullptr);
    line->set_modem_control(c.mcr);
    line.reset();
    ASSERT_FALSE(fake.asked.empty());
    EXPECT_EQ((fake.asked.back().c_cflag & HUPCL) != 0, c.hupcl_kept);
    // HUPCL is the one bit allowed to differ; the rest of c_cflag must match the original.
    EXPECT_EQ(fake.asked.back().c_cflag & ~static_cast<tcflag_t>(HUPCL),
              fake.original.c_cflag & ~static_cast<tcflag_t>(HUPCL));
  }
}

TEST_F(SerialLineSeam, OpenFailuresAreClearAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever they
    // need comes from constants or the fake passed in.
    void (*arrange)(FakeTty&);
    OpenFailure failure;
    std::string message;  // the first line, exactly
  };
  const std::string prefix = std::string("vellomar: cannot open ") + kDevice + ": ";
  const Case cases[] = {
      {"missing", [](FakeTty& f) { f.open_errno = ENOENT; }, OpenFailure::missing,
       prefix + "No such file or directory"},
      {"permission", [](FakeTty& f) { f.open_errno = EACCES; }, OpenFailure::permission_denied,
       prefix + "Permission denied"},
      {"exclusive", [](FakeTty& f) { f.open_errno = EBUSY; }, OpenFailure::busy,
       prefix + "busy, another program has it open exclusively"},
      {"exclusive, lock file names the holder",
       [](FakeTty& f) {
         // The device refuses the open, yet the lock file is still consulted to name the holder in
         // the message.
         f.open_errno = EBUSY;
         f.files[kLockFile] = "       777\n";
       },
       OpenFailure::busy, prefix + "busy, another program has it open exclusively (PID 777)"},
      {"not a tty", [](FakeTty& f) { f.tcgetattr_errno = ENOTTY; }, OpenFailure::not_a_tty, prefix + "not a tty"},
      {"flock held", [](FakeTty& f) { f.flock_errno = EWOULDBLOCK; }, OpenFailure::locked,
       prefix + "locked by another program"},
      {"flock held, lock file names the holder",
       [](FakeTty& f) {
         f.flock_errno = EWOULDBLOCK;
         // Text after the number is allowed: the PID is still read as 777.
         f.files[kLockFile] = "       777 minicom user\n";
       },
       OpenFailure::locked, prefix + "locked by another program (PID 777)"},
      {"live lock file", [](FakeTty& f) { f.files[kLockFile] = "       777\n"; }, OpenFailure::locked,
       prefix + "locked by another program (PID 777, lock file " + kLockFile + ")"},
      {"live binary lock file",
       [](FakeTty& f) {
         // Some programs write the PID as a raw int instead of decimal text. Both forms must lead
         // to the same message.
         const int pid = 777;
         f.files[kLockFile] = std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
       },
       OpenFailure::locked, prefix + "locked by another program (PID 777, lock file " + kLockFile + ")"},
      {"unreadable lock file", [](FakeTty& f) { f.files[kLockFile] = "garbage\n"; }, OpenFailure::locked,
       prefix + "locked by another program (lock file " + kLockFile +
           "; remove it if no program uses the device)"},
      {"other error", [](FakeTty& f) { f.open_errno = EIO; }, OpenFailure::other, prefix + "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeTty();
    c.arrange(fake);
    // Taken after arrange, so it includes any foreign lock file. Comparing the whole map
    // afterwards catches both a deleted foreign file and one of our own left behind.
    const auto files_before = fake.files;
    auto line = open_line();
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(error.failure, c.failure);
    // Just the first line is compared, because a hint may follow. Without a newline find gives
    // npos and substr returns the whole message.
    EXPECT_EQ(error.message.substr(0, error.message.find('\n')), c.message);
    EXPECT_FALSE(fake.device_open);
    EXPECT_EQ(fake.files, files_before);  // another program's lock file stays
  }
}

TEST_F(SerialLineSeam, PermissionDeniedHintsAtTheDialoutGroup) {
  fake.open_errno = EACCES;
  ASSERT_EQ(open_line(), nullptr);
  const std::size_t newline = error.message.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string hint = error.message.substr(newline + 1);
  EXPECT_EQ(hint.rfind("vellomar: ", 0), 0u);
  EXPECT_NE(hint.find("dialout"), std::string::npos);
  EXPECT_NE(hint.find("usermod -aG dialout"), std::string::npos);
}

TEST_F(SerialLineSeam, StaleLockFileIsReplaced) {
  // 31337 is not in live, so the probe gives ESRCH and the file counts as left over. With 777 the
  // same contents would make the open fail.
  fake.files[kLockFile] = "     31337\n";  // no such process
  auto line = open_line();
  ASSERT_NE(line, nullptr) << error.message;
  EXPECT_EQ(fake.files[kLockFile], "      4242\n");
}

TEST_F(SerialLineSeam, UnwritableLockDirectoryLeavesFlockAndExclusiveOpen) {
  // The lock file is the optional one of the three locks: if it cannot be created, the open still
  // succeeds with the other two.
  fake.lock_dir_writable = false;
  auto line = open_line();
  ASSERT_NE(line, nullptr) << error.message;
  EXPECT_TRUE(line->lock_file().empty());
  EXPECT_TRUE(fake.files.empty());
  EXPECT_EQ(fake.count_ioctls(TIOCEXCL), 1u);
  line.reset();
  // A position equal to log.size() means no unlink was logged, so the line does not try to remove
  // a file it did not create.
  EXPECT_EQ(fake.position(std::string("unlink ") + kLockFile), fake.log.size());
}

// ------------------------------------------------------------ format

TEST_F(SerialLineSeam, DivisorBecomesTheNearestStandardSpeed) {
  struct Case {
    std::uint16_t divisor;
    speed_t speed;
  };
  // The speed asked for is 115200 divided by the divisor: 12 gives 9600. For 256 that is 450,
  // where 600/450 is 1.33 and 450/300 is 1.5, so 600 wins although both are 150 away. Divisor
  // 65535 gives under 2 baud and ends at the lowest speed, B50.
  const Case cases[] = {
      {1047, B110}, {768, B150}, {384, B300}, {256, B600},  // 450 baud: no B450; 600 is nearest by ratio
      {192, B600},  {96, B1200}, {48, B2400}, {24, B4800}, {12, B9600},
      {6, B19200},  {3, B38400}, {2, B57600}, {1, B115200}, {857, B134}, {1000, B110}, {65535, B50},
  };
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    // Checks the conversion by itself first, then the same value after set_format has passed it to
    // the device in both directions.
    EXPECT_EQ(speed_for_divisor(c.divisor), c.speed);
    line->set_format({c.divisor, 0x03});
    EXPECT_EQ(cfgetospeed(&fake.asked.back()), c.speed);
    EXPECT_EQ(cfgetispeed(&fake.asked.back()), c.speed);
  }
}

TEST_F(SerialLineSeam, LcrBecomesTheFrame) {
  struct Parity {
    std::uint8_t lcr_bits;
    tcflag_t flags;
  };
  const Parity parities[] = {
      {0x00, 0},                         // none
      {0x08, PARENB | PARODD},           // odd
      {0x18, PARENB},                    // even
      {0x28, PARENB | PARODD | CMSPAR},  // mark
      {0x38, PARENB | CMSPAR},           // space
  };
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  for (const Parity& p : parities) {
    for (int bits = 5; bits <= 8; ++bits) {
      for (int stop = 1; stop <= 2; ++stop) {
        // Builds the register value: data bits minus 5 in the low two bits, 4 for the second stop
        // bit, and parity above. Even parity with 7 data bits and 2 stop bits is 0x18 | 2 | 4 =
        // 0x1E.
        const auto lcr = static_cast<std::uint8_t>(p.lcr_bits | (bits - 5) | ((stop - 1) * 4));
        SCOPED_TRACE(int(lcr));
        line->set_format({12, lcr});
        // Fetched anew after each set_format, since a further entry in asked may move the vector's
        // storage and leave an older reference dangling.
        const termios& t = fake.asked.back();
        EXPECT_EQ(t.c_cflag & CSIZE, sizes[bits - 5]);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), p.flags);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stop == 2);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IGNPAR | ISTRIP), 0u);
        EXPECT_EQ(t.c_iflag & (PARMRK | INPCK), static_cast<tcflag_t>(PARMRK | INPCK));
      }
    }
  }
  // Stick without parity enable is no parity at all.
  line->set_format({12, 0x23});
  EXPECT_EQ(fake.asked.back().c_cflag & (PARENB | PARODD | CMSPAR), 0u);
}

TEST_F(SerialLineSeam, SettingsAreReadBack) {
  // The device keeps CS8 and no parity whatever is asked, as a pty does.
  fake.forces_cs8 = true;
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  line->set_format({96, 0x1A});  // 1200 baud, 7 data bits, even parity, 1 stop bit
  // The request keeps the wanted 7 bits with parity, while the device settings show the frame
  // really in force. The speed is honoured, so it appears in the settings read back.
  EXPECT_EQ(line->requested_settings().c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS7 | PARENB));
  EXPECT_EQ(line->device_settings().c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(cfgetospeed(&line->device_settings()), B1200);
}

// ------------------------------------------------------------ break and modem lines

TEST_F(SerialLineSeam, BreakIsHeldWhileLcrBitIsSet) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  // Drops the ioctls made while opening, so the exact counts below cover the break calls alone.
  fake.ioctls.clear();
  line->set_break(true, 0);
  ASSERT_EQ(fake.ioctls.size(), 1u);
  EXPECT_EQ(fake.ioctls[0].first, static_cast<unsigned long>(TIOCSBRK));
  // Half a second passes between the calls without any further ioctl: the line does not time the
  // break, it lasts until the program clears the bit.
  line->set_break(false, 500 * machine::kMillisecond);
  ASSERT_EQ(fake.ioctls.size(), 2u);
  EXPECT_EQ(fake.ioctls[1].first, static_cast<unsigned long>(TIOCCBRK));
}

TEST_F(SerialLineSeam, BreakStillOnAtCloseIsEnded) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  line->set_break(true, 0);
  // Leaves just the ioctls of the close to be counted. Without the TIOCCBRK there the device could
  // go on sending break after the line is gone.
  fake.ioctls.clear();
  line.reset();
  EXPECT_EQ(fake.count_ioctls(TIOCCBRK), 1u);
}

TEST_F(SerialLineSeam, McrDrivesDtrAndRts) {
  struct Case {
    std::uint8_t mcr;
    int set;    // TIOCMBIS argument, 0 = not called
    int clear;  // TIOCMBIC argument, 0 = not called
  };
  // Each MCR write states both outputs: lines that are up go into one TIOCMBIS and those that are
  // down into one TIOCMBIC, and a call with nothing to do is left out. OUT1 and OUT2 reach no line
  // of the device.
  const Case cases[] = {
      {0x0B, TIOCM_DTR | TIOCM_RTS, 0},
      {0x00, 0, TIOCM_DTR | TIOCM_RTS},
      {kMcrDtr, TIOCM_DTR, TIOCM_RTS},
      {kMcrRts | kMcrOut2, TIOCM_RTS, TIOCM_DTR},
      {kMcrOut1 | kMcrOut2, 0, TIOCM_DTR | TIOCM_RTS},
  };
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mcr));
    fake.ioctls.clear();
    line->set_modem_control(c.mcr);
    EXPECT_EQ(fake.count_ioctls(TIOCMBIS), c.set != 0 ? 1u : 0u);
    EXPECT_EQ(fake.count_ioctls(TIOCMBIC), c.clear != 0 ? 1u : 0u);
    EXPECT_EQ(fake.last_arg(TIOCMBIS), c.set != 0 ? c.set : -1);
    EXPECT_EQ(fake.last_arg(TIOCMBIC), c.clear != 0 ? c.clear : -1);
  }
}

TEST_F(SerialLineSeam, MsrShowsTheRealModemInputs) {
  struct Case {
    int bits;
    std::uint8_t msr;
  };
  const Case cases[] = {
      {0, 0},
      {TIOCM_CTS, kMsrCts},
      {TIOCM_DSR, kMsrDsr},
      {TIOCM_RNG, kMsrRi},
      {TIOCM_CAR, kMsrDcd},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS, kMsrCts | kMsrDsr | kMsrDcd},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR, kMsrLineBits},
  };
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  Time now = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    fake.modem_bits = c.bits;
    // Steps a full poll interval per case; with less, modem_status would answer from the value it
    // kept from the previous case.
    now += SerialLine::kModemPollInterval;
    // The whole byte is compared, so output bits such as TIOCM_DTR in the host's answer must not
    // leak into the MSR value.
    EXPECT_EQ(line->modem_status(now), c.msr);
  }
  EXPECT_TRUE(line->modem_lines_supported());
}

TEST_F(SerialLineSeam, ModemInputsAreReadAtMostEveryFewMilliseconds) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  fake.modem_bits = TIOCM_CTS;
  // The first query asks the device at once, even at time 0, and the answer is kept. The change to
  // DSR stays unseen until exactly one interval later.
  EXPECT_EQ(line->modem_status(0), kMsrCts);
  fake.modem_bits = TIOCM_DSR;
  // Every terminal loop pass reads MSR; the device is not asked each time.
  for (Time t = 0; t < SerialLine::kModemPollInterval; t += 100 * machine::kMicrosecond)
    EXPECT_EQ(line->modem_status(t), kMsrCts);
  EXPECT_EQ(fake.count_ioctls(TIOCMGET), 1u);
  EXPECT_EQ(line->modem_status(SerialLine::kModemPollInterval), kMsrDsr);
  EXPECT_EQ(fake.count_ioctls(TIOCMGET), 2u);
}

TEST_F(SerialLineSeam, NoModemLinesOnTheHostReadAsANullModemCable) {
  // These two errors mean that the host has no modem lines, which is not a lost device. Inputs
  // then read as CTS, DSR and DCD on, so a program that waits for them can carry on.
  for (int error_value : {ENOTTY, EINVAL}) {
    SCOPED_TRACE(error_value);
    fake = FakeTty();
    fake.modem_errno = error_value;
    auto line = open_line();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
    EXPECT_FALSE(line->modem_lines_supported());
    const std::size_t asked = fake.ioctls.size();
    // Found out once; not asked again.
    EXPECT_EQ(line->modem_status(SerialLine::kModemPollInterval * 10), kMsrCts | kMsrDsr | kMsrDcd);
    line->set_modem_control(0x0B);
    // Covers both calls above: neither the later status query nor the MCR write reached the
    // device.
    EXPECT_EQ(fake.ioctls.size(), asked);
    EXPECT_FALSE(line->gone());
  }
}

// ------------------------------------------------------------ receiving

TEST_F(SerialLineSeam, ParmrkMarksAreDecodedAcrossReadBoundaries) {
  const ReceivedByte kBreak{0, kLsrBreak | kLsrFramingError};
  struct Case {
    const char* name;
    // The frame decides what a marked byte means. The driver uses one mark for parity and framing
    // errors, so without parity it must be a framing error, and with parity both bits are set
    // because the cause cannot be told.
    std::uint8_t lcr;  // the frame the line is set to
    std::vector<Bytes> reads;
    std::vector<ReceivedByte> expected;
  };
  const std::uint8_t kNoParity = 0x03;
  const std::uint8_t kEven = 0x1A;
  const Case cases[] = {
      {"plain bytes", kNoParity, {{'a', 'b'}, {'c'}}, {{'a', 0}, {'b', 0}, {'c', 0}}},
      {"doubled FF is one data FF", kNoParity, {{'a', 0xFF, 0xFF, 'b'}}, {{'a', 0}, {0xFF, 0}, {'b', 0}}},
      {"FF | FF", kNoParity, {{'a', 0xFF}, {0xFF, 'b'}}, {{'a', 0}, {0xFF, 0}, {'b', 0}}},
      {"break", kNoParity, {{'a', 0xFF, 0x00, 0x00, 'b'}}, {{'a', 0}, kBreak, {'b', 0}}},
      {"FF | 00 00", kNoParity, {{0xFF}, {0x00, 0x00}}, {kBreak}},
      {"FF 00 | 00", kNoParity, {{0xFF, 0x00}, {0x00}}, {kBreak}},
      {"FF | 00 | 00", kNoParity, {{0xFF}, {0x00}, {0x00}}, {kBreak}},
      {"framing error without parity", kNoParity, {{0xFF, 0x00, 'x'}}, {{'x', kLsrFramingError}}},
      {"FF 00 | X with parity", kEven, {{0xFF, 0x00}, {'x'}}, {{'x', kLsrParityError | kLsrFramingError}}},
      {"error on FF itself", kNoParity, {{0xFF, 0x00, 0xFF}}, {{0xFF, kLsrFramingError}}},
      {"two breaks and data FF", kNoParity, {{0xFF, 0, 0, 0xFF}, {0, 0, 0xFF, 0xFF}},
       {kBreak, kBreak, {0xFF, 0}}},
      {"NUL data stays data", kNoParity, {{0x00, 'a', 0x00}}, {{0, 0}, {'a', 0}, {0, 0}}},
  };
  // Small limits force the decoder to stop in the middle of the input and carry on in a later
  // call. The result must not depend on how many bytes the caller takes at once.
  for (std::size_t max : {std::size_t{64}, std::size_t{1}, std::size_t{2}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", max " + std::to_string(max));
      fake = FakeTty();
      auto line = open_line();
      ASSERT_NE(line, nullptr);
      line->set_format({12, c.lcr});
      for (const Bytes& chunk : c.reads) fake.reads.push_back(Read{chunk});
      EXPECT_EQ(receive_all(*line, max), c.expected);
    }
  }
}

TEST_F(SerialLineSeam, ReceiveTakesNoMoreThanAskedAndLosesNothing) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  Bytes feed;
  // Values run from 0 to 250, so FF does not occur and no byte needs doubling. The period of 251
  // does not line up with powers of two, so a lost or repeated block would show.
  for (int i = 0; i < 1500; ++i) feed.push_back(static_cast<std::uint8_t>(i % 251));
  fake.reads.push_back(Read{feed});
  std::vector<ReceivedByte> buffer(7);
  Bytes got;
  // 1500 bytes at 7 per call need 214 full passes and one of 2 bytes, well below the limit.
  for (int pass = 0; pass < 1000; ++pass) {
    const std::size_t n = line->receive(buffer.data(), 7, 0);
    ASSERT_LE(n, 7u);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) got.push_back(buffer[i].value);
  }
  EXPECT_EQ(got, feed);
}

TEST_F(SerialLineSeam, ErrnoIsLeftAsFound) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  fake.write_budget = 0;
  fake.modem_errno = EAGAIN;
  ReceivedByte buffer[4];
  // EDOM is an error the fake does not produce here, so any errno leaking out of the calls below
  // would replace it.
  errno = EDOM;
  line->receive(buffer, 4, 0);  // EAGAIN inside
  line->transmit('x', 0);       // EAGAIN inside
  line->flush_output();
  line->modem_status(0);
  line->set_format({12, 0x03});
  EXPECT_EQ(errno, EDOM);
  // Gives the device room again so that the queued 'x' can leave when the line is closed at the
  // end of the test.
  fake.write_budget = SIZE_MAX;
}

// ------------------------------------------------------------ transmitting

TEST_F(SerialLineSeam, OutputTheDeviceCannotTakeWaitsInOrder) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->next_event(), machine::kNever);
  fake.write_budget = 3;
  // Machine time is 5 s while the fake host clock starts at 1 s. The line has to add the host time
  // elapsed to the machine time it was given, and mixing up the two clocks would show in
  // next_event.
  const Time now = 5 * machine::kSecond;
  for (std::uint8_t c : Bytes{'a', 'b', 'c', 'd', 'e'}) line->transmit(c, now);
  EXPECT_EQ(fake.written, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(line->queued_output(), 2u);
  // The machine is asked back about a millisecond later, in its own time.
  EXPECT_EQ(line->next_event(), now + TtyLine::kFlushRetry);
  fake.clock += 300 * machine::kMicrosecond;
  EXPECT_EQ(line->next_event(), now + 300 * machine::kMicrosecond + TtyLine::kFlushRetry);
  // The budget is already used up, so this flush must fail quietly and keep 'd' and 'e' in the
  // queue.
  line->flush_output();
  EXPECT_EQ(line->queued_output(), 2u);
  fake.write_budget = SIZE_MAX;
  line->flush_output();
  EXPECT_EQ(fake.written, (Bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(line->next_event(), machine::kNever);
}

TEST_F(SerialLineSeam, FullQueueHoldsTheTransmitterBack) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  fake.write_budget = 0;
  Bytes sent;
  for (std::size_t i = 0; i < TtyLine::kTransmitQueueSize; ++i) {
    ASSERT_TRUE(line->can_transmit());
    // The pattern wraps at 256 and differs from byte to byte, so lost or swapped bytes show up in
    // the final comparison.
    sent.push_back(static_cast<std::uint8_t>(i * 7));
    line->transmit(sent.back(), 0);
  }
  EXPECT_FALSE(line->can_transmit());
  // Room for part of the queue is enough to let the transmitter go on; the rest must still follow
  // in order.
  fake.write_budget = 100;
  line->flush_output();
  EXPECT_TRUE(line->can_transmit());
  fake.write_budget = SIZE_MAX;
  line->flush_output();
  EXPECT_EQ(fake.written, sent);
}

TEST_F(SerialLineSeam, QueuedOutputIsDrainedAtClose) {
  auto line = open_line();
  ASSERT_NE(line, nullptr);
  fake.write_budget = 0;
  line->transmit('z', 0);
  // Room returns before the close, so the byte can leave through the drain alone; no flush is
  // called in between.
  fake.write_budget = SIZE_MAX;
  line.reset();
  EXPECT_EQ(fake.written, Bytes{'z'});
}

// ------------------------------------------------------------ the device vanishing

TEST_F(SerialLineSeam, UnplugQuietsTheLineAfterDeliveringWhatCame) {
  struct Case {
    const char* name;
    Read end;
    const char* reason;
  };
  const Case cases[] = {
      {"EIO", Read{{}, EIO}, "Input/output error"},
      {"hang-up", Read{{}, 0, true}, "hung up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeTty();
    auto line = open_line();
    ASSERT_NE(line, nullptr);
    fake.modem_bits = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    EXPECT_EQ(line->modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
    // Four raw bytes decode to three, because FF FF is one data FF. The first receive takes 'o',
    // and the second gets the other two and meets the end.
    fake.reads.push_back(Read{{'o', 'k', 0xFF, 0xFF}});
    fake.reads.push_back(c.end);
    ReceivedByte buffer[8];
    ASSERT_EQ(line->receive(buffer, 1, 0), 1u);
    EXPECT_EQ(buffer[0].value, 'o');
    EXPECT_FALSE(line->gone());
    // What came before the end is still delivered.
    ASSERT_EQ(line->receive(buffer, 8, 0), 2u);
    EXPECT_EQ(buffer[0].value, 'k');
    EXPECT_EQ(buffer[1], (ReceivedByte{0xFF, 0}));
    EXPECT_TRUE(line->gone());
    EXPECT_EQ(fake.notices,
              std::string("vellomar: COM1 line ") + kDevice + " is gone (" + c.reason + ")\r\n");
    // With O_ASYNC off, the dead descriptor raises no more SIGIO.
    EXPECT_EQ(fake.status_flags & O_ASYNC, 0);
    // Quiet from now on: no reads, no writes, no ioctls, no second notice.
    const std::size_t reads = fake.device_reads;
    const std::size_t ioctls = fake.ioctls.size();
    // A byte is offered on purpose: if the line still read the device, it would turn up in the
    // receives below.
    fake.reads.push_back(Read{{'x'}});
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(line->receive(buffer, 8, 0), 0u);
      // A dead line goes on accepting and discarding output. If it reported a full queue, a
      // program waiting for the transmitter would hang.
      EXPECT_TRUE(line->can_transmit());
      line->transmit('y', 0);
      line->flush_output();
      line->set_break(true, 0);
      line->set_modem_control(0x0B);
      line->set_format({12, 0x03});
      // All inputs read as down, as with a pulled cable, and not as the CTS, DSR and DCD seen
      // before. Time moves on by a second per pass, so a fresh poll would be due and must not
      // happen.
      EXPECT_EQ(line->modem_status((i + 1) * machine::kSecond), 0);
    }
    EXPECT_EQ(fake.device_reads, reads);
    EXPECT_EQ(fake.device_writes, 0u);
    EXPECT_EQ(fake.ioctls.size(), ioctls);
    EXPECT_EQ(line->wait_fd(), -1);
    EXPECT_EQ(line->next_event(), machine::kNever);
    EXPECT_EQ(std::count(fake.notices.begin(), fake.notices.end(), '\n'), 1);
    // Given back without touching the dead device's settings.
    fake.log.clear();
    line.reset();
    EXPECT_EQ(fake.position("tcsetattr"), fake.log.size());
    EXPECT_FALSE(fake.device_open);
    // The lock file is still removed, so a dead device does not leave the name locked.
    EXPECT_EQ(fake.files.count(kLockFile), 0u);
  }
}

TEST_F(SerialLineSeam, UnplugSeenByAnyCallEndsTheLine) {
  struct Case {
    const char* name;
    // Makes the device fail and then calls the one method whose host call meets the error. The
    // captureless lambdas convert to this pointer.
    void (*provoke)(FakeTty&, SerialLine&);
  };
  const Case cases[] = {
      {"write", [](FakeTty& f, SerialLine& l) {
         f.write_errno = EIO;
         // A transmit with an empty queue tries the write at once, so the error is found here
         // without a flush.
         l.transmit('a', 0);
       }},
      {"TIOCMGET", [](FakeTty& f, SerialLine& l) {
         f.modem_errno = EIO;
         l.modem_status(0);
       }},
      {"TIOCMBIS", [](FakeTty& f, SerialLine& l) {
         f.modem_errno = ENXIO;
         l.set_modem_control(0x0B);
       }},
      {"TIOCSBRK", [](FakeTty& f, SerialLine& l) {
         f.break_errno = EIO;
         l.set_break(true, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeTty();
    auto line = open_line();
    ASSERT_NE(line, nullptr);
    c.provoke(fake, *line);
    EXPECT_TRUE(line->gone());
    EXPECT_EQ(std::count(fake.notices.begin(), fake.notices.end(), '\n'), 1);
    EXPECT_NE(fake.notices.find("is gone"), std::string::npos);
    // An answer of 0 separates a vanished device from a host without modem lines, where the same
    // query reports CTS, DSR and DCD on.
    EXPECT_EQ(line->modem_status(machine::kSecond), 0);
  }
}

}  // namespace
}  // namespace vellomar::host
