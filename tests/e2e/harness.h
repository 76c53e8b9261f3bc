// End-to-end harness: runs a terminal program as a user would, on a
// pseudo-terminal of the test's own, and plays the far end of its serial
// line on a second pseudo-terminal. No outside tools: openpty and fork.
//
// Every wait has a deadline; a failed wait says what was expected and shows
// everything read so far, escaped. Nothing here uses GoogleTest, so the
// benchmarks can use the same code.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vellomar::e2e {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// How long any wait may take before it counts as a failure. Generous: the
// machines that run these tests may have two busy cores.
inline constexpr Millis kPatience{10000};

// Bytes in a printable form: \r \n \t \\ and \xNN for everything outside
// 0x20..0x7E.
std::string escaped(std::string_view bytes);

// The result of a check: ok, or why not. `bytes` carries what a taking
// operation took (also on failure: what was there).
struct Outcome {
  bool ok = true;
  std::string why;
  std::string bytes;
  explicit operator bool() const { return ok; }
  static Outcome failure(std::string why, std::string bytes = {});
};

// Everything one side of a pty wrote, as read from the master, with the
// time each piece arrived. One consumer reads it through a cursor: the
// expect/take operations start at the cursor and move it past what they
// matched or took.
class ByteLog {
 public:
  explicit ByteLog(std::string name) : name_(std::move(name)) {}

  // --- reader thread side
  void append(const char* data, std::size_t n);
  void close();  // no more bytes will come (the master read failed)

  // --- consumer side
  // The bytes from the cursor on must begin with `text`, exactly. Waits
  // until enough bytes are there; fails at once on the first byte that
  // differs. On success the cursor moves past `text`.
  Outcome expect(std::string_view text, Millis timeout = kPatience);
  // The bytes from the cursor on must begin with one of `choices`; the first
  // one (in the order given) that matches is taken, once every choice before
  // it is ruled out. `bytes` gets the one taken.
  Outcome expect_one_of(const std::vector<std::string>& choices, Millis timeout = kPatience);
  // Waits until `text` appears at or after the cursor; the cursor moves
  // past it. `bytes` gets what stood before it.
  Outcome skip_past(std::string_view text, Millis timeout = kPatience);
  // Waits until `text` and a notice line (from `notice` through its CR LF)
  // have come at or after the cursor, the notice anywhere, even inside
  // `text`: a notice goes to the terminal at once, while the screen holds
  // its output a little and bytes received still cross the UART at the
  // line's rate. The cursor moves past both; `bytes` gets what was taken,
  // the notice line left out.
  Outcome skip_past_around(std::string_view text, std::string_view notice, Millis timeout = kPatience);
  // Takes exactly `n` bytes (fails with what there is at the deadline).
  Outcome take(std::size_t n, Millis timeout = kPatience);
  // Takes everything up to and including `pattern`.
  Outcome take_until(std::string_view pattern, Millis timeout = kPatience);
  // Takes everything there is now.
  std::string take_all();
  // Waits until nothing new has come for `quiet`, then takes everything.
  std::string take_quiet(Millis quiet, Millis timeout = kPatience);
  // Waits until the whole log (not only the part after the cursor) holds
  // at least `n` bytes; false at the deadline.
  bool wait_size(std::size_t n, Millis timeout = kPatience) const;

  std::string all() const;
  std::string unread() const;  // from the cursor on, without taking
  std::size_t size() const;
  std::size_t cursor() const;
  bool closed() const;

  // (end offset, arrival time) of every piece appended, in order: byte i
  // arrived with the first piece whose end offset is above i.
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals() const;
  // Arrival time of byte `i` (i < size()).
  Clock::time_point arrival_of(std::size_t i) const;

  // A failure message with the log's name, what was wanted, and the whole
  // log with the cursor marked.
  std::string describe(std::string_view wanted) const;
  // More to say in every failure message (the state of the program, of the
  // other side); called with the log locked, so it must not use this log.
  void set_context(std::function<std::string()> context);

 private:
  std::string describe_locked(std::string_view wanted) const;

  std::string name_;
  std::function<std::string()> context_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
  std::size_t cursor_ = 0;
  bool closed_ = false;
};

// The UUCP lock file of the device at `path` in /var/lock, and the PID it
// names (-1: none, or no lock file). /var/lock is the host's, shared by
// every run at the same time: a check counts only lock files that name its
// own program's PID.
std::string lock_file_of(const std::string& path);
pid_t lock_holder(const std::string& lock);
// The lock files in /var/lock that name `pid`.
std::vector<std::string> lock_files_naming(pid_t pid);

// A pseudo-terminal pair owned by the test. The master is the test's end;
// a reader thread copies everything the program writes to the slave into
// `output()`. The test keeps a slave descriptor of its own open, so the pty
// outlives the program and its modes can be read back after it has gone.
class Pty {
 public:
  // `free_lock_name`: a pty whose lock name no live program holds (another
  // run's program keeps the lock of a device it lost, and pty numbers come
  // back), so that a program can lock it as its line.
  Pty(std::string name, unsigned short rows = 24, unsigned short cols = 80, bool free_lock_name = false);
  // The other way round: opens a tty that the program made (the slave of its
  // own pty), raw, and reads and writes it in the master's place. modes()
  // then reads that tty; there is no slave of ours.
  Pty(std::string name, const std::string& existing_tty);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  ByteLog& output() { return output_; }
  const ByteLog& output() const { return output_; }

  // Bytes for the program to read, in one write (so a key sequence arrives
  // whole). False if the pty would not take them before the deadline.
  bool write(std::string_view bytes, Millis timeout = kPatience);

  termios modes() const;
  void set_modes(const termios& modes);
  // Bytes written to the master that the program has not read yet (a pty
  // of our own only).
  std::size_t unread_by_program() const;

  // XON/XOFF as the program sent them: whether the last of the two seen
  // was XOFF, and how many of each came.
  bool held_by_xoff() const { return held_.load(); }
  unsigned xoffs_seen() const { return xoffs_.load(); }
  unsigned xons_seen() const { return xons_.load(); }
  // Blocks while the last flow byte seen is XOFF; false at the deadline.
  bool wait_not_held(Clock::time_point deadline) const;
  // Takes in what the program has written so far at once, on the caller's
  // thread (unless reading is paused or paced): its XON/XOFF counts then.
  void take_pending();

  // A slow or stalled screen: `bytes_per_second` 0 = read as fast as
  // possible; `paused` stops reading altogether.
  void set_read_rate(unsigned bytes_per_second) { read_rate_.store(bytes_per_second); }
  void pause_reading(bool paused) { paused_.store(paused); }

  // Fills the pty's buffer towards the test (pause reading first) through a
  // descriptor of its own until it takes nothing more: the program's next
  // write finds no room. False if nothing could be written.
  bool fill();

  // The terminal goes away (its window closed): the master is closed, so
  // the program's side hangs up. Nothing is read or written afterwards.
  void hang_up();

 private:
  void start_reader();
  void stop_reader();
  void read_loop();
  // One read of the master, its flow bytes noted and the bytes logged;
  // read's result.
  ssize_t read_pending(char* buffer, std::size_t size);

  ByteLog output_;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string slave_path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<unsigned> xoffs_{0};
  std::atomic<unsigned> xons_{0};
  std::atomic<unsigned> read_rate_{0};
  std::atomic<bool> paused_{false};
  std::mutex read_mutex_;  // a read and its logging, against the sender's take_pending
  mutable std::mutex flow_mutex_;
  mutable std::condition_variable flow_changed_;
  std::thread reader_;
};

// The far end of a serial line: a Pty whose slave path the program opens as
// its port. Adds a paced sender that can obey the program's XON/XOFF.
class PeerLine {
 public:
  PeerLine();
  // The far end of a pty that the program made itself: its slave, by path.
  explicit PeerLine(const std::string& existing_tty);
  ~PeerLine();

  const std::string& path() const { return pty_.slave_path(); }
  Pty& pty() { return pty_; }
  // What the program sent out of the line.
  ByteLog& received() { return pty_.output(); }
  // The slave's modes: speed and frame as the program set them.
  termios modes() const { return pty_.modes(); }

  // Sends at once, in one write.
  bool send(std::string_view bytes, Millis timeout = kPatience) { return pty_.write(bytes, timeout); }

  // Sends in the background, one byte every `gap`, on an absolute schedule
  // (no drift) that a late wake-up (more than two gaps) moves on instead of
  // catching up in a burst. With `obey_xonxoff`, a byte is held while the
  // program's last flow byte was XOFF, and while the program has not read
  // the bytes before it (more than one) from the host side. Returns at
  // once; `wait_sent` waits for the end.
  void send_paced(std::string bytes, std::chrono::nanoseconds gap, bool obey_xonxoff);
  bool wait_sent(Millis timeout = kPatience);
  void stop_sending();
  // Send time of each byte of the last paced send (steady clock).
  std::vector<Clock::time_point> send_times() const;

  // Waits until the program has read everything sent so far from the host
  // side of the line (it may still be on its way through the emulated UART).
  bool wait_taken(Millis timeout = kPatience) const;

 private:
  Pty pty_;
  std::thread sender_;
  std::atomic<bool> stop_sending_{false};
  std::atomic<bool> sending_{false};
  mutable std::mutex times_mutex_;
  std::vector<Clock::time_point> send_times_;
};

struct ProgramOptions {
  std::string path;                 // the program to run
  std::vector<std::string> args;    // argv[1..]
  std::string lang = "C.UTF-8";     // LANG in the child; LC_* are removed
  std::string term = "xterm";
  std::string workdir;              // empty: the test's working directory
  bool as_nobody = false;           // when run as root: drop to nobody first
  long file_size_limit = -1;        // RLIMIT_FSIZE in bytes (SIGXFSZ ignored); -1: none
  unsigned short rows = 24, cols = 80;
  std::vector<std::string> env;     // NAME=VALUE entries added to the child's environment
  // Standard error into this file instead of the terminal (notices that
  // come at their own time, apart from the screen); empty: the terminal.
  std::string stderr_path;
};

// The program running on a pty of the test's own as its controlling
// terminal and standard input, output and error (or standard error into
// a file).
class Session {
 public:
  explicit Session(const ProgramOptions& options);
  ~Session();  // kills the child if it still runs
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t pid() const { return pid_; }
  Pty& terminal() { return terminal_; }
  ByteLog& screen() { return terminal_.output(); }

  // Keys as the terminal sends them, in one write.
  bool type(std::string_view keys) { return terminal_.write(keys); }

  // The exit status once the program has ended (128+signal when a signal
  // ended it); nullopt at the deadline.
  std::optional<int> wait_exit(Millis timeout = kPatience);
  bool running();
  void signal(int signo);

  // The terminal's modes before the program started, and now.
  const termios& modes_at_start() const { return modes_at_start_; }
  termios modes_now() const { return terminal_.modes(); }

 private:
  Pty terminal_;
  termios modes_at_start_{};
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Compares the fields of two termios that a program may change; describes
// every difference.
Outcome same_modes(const termios& before, const termios& after);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write(std::string_view name, std::string_view bytes, unsigned mode = 0644) const;
  std::optional<std::string> read(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Lets the unprivileged user (nobody) create files here.
  void open_to_nobody() const;

 private:
  std::string path_;
};

// Copies a program to `dir` so that an unprivileged child can run it
// whatever the permissions of the build tree. Returns the copy's path.
std::string copy_executable(const std::string& program, const TempDir& dir);

// Busy loops, each a process of its own, for as long as it lives: a loaded
// host, where wake-ups come late and a thread loses the CPU. The loops end
// with the thread that started them, however it ends.
class BusyHost {
 public:
  // One loop more than the host has cores.
  BusyHost();
  explicit BusyHost(long loops);
  ~BusyHost();
  BusyHost(const BusyHost&) = delete;
  BusyHost& operator=(const BusyHost&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A TCP port on 127.0.0.1 that was free a moment ago: nobody listens there
// (a connection is refused), for a server that takes a number, not port 0.
unsigned free_port();

// The output speed of a tty in bits per second, whatever the rate.
unsigned line_speed(int fd);

std::size_t count_of(std::string_view haystack, std::string_view needle);

// Each LF of a text as the program's console writes it: CR LF.
std::string crlf(std::string_view text);

}  // namespace vellomar::e2e
