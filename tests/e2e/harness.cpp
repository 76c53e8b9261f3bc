/*
 * Runs a program on a pseudo-terminal and plays the two sides it talks to: the person at the
 * screen and the peer on the serial line. Each Pty has a reader thread that appends what arrives
 * to a ByteLog; the test thread waits on that log and moves its cursor forward as it consumes
 * bytes. Session forks the program onto the slave side of its terminal, while PeerLine wraps a
 * second pty and can send bytes at a line's pace, obeying XON and XOFF. Unmet expectations come
 * back as an Outcome with a description of the log, but failures to set up the harness throw. The
 * remaining helpers make temporary directories, inspect lock files, compare terminal modes and
 * load the processors.
 */
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/loopback.h"

extern char** environ;

namespace vellomar::e2e {

namespace {

constexpr uid_t kNobody = 65534;
constexpr unsigned char kXon = 0x11;
constexpr unsigned char kXoff = 0x13;

// Appends the text of the current errno, so it has to be called before anything else can change
// that value.
[[noreturn]] void fail_setup(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", value & 0xFF);
  return text;
}

}  // namespace

// Doubling the backslash keeps the output unambiguous: a carriage return shows as \r, while a
// literal backslash followed by r shows as \\r. The loop variable is unsigned so that bytes from
// 0x80 up reach hex2 as positive values.
std::string escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else out += hex2(c);
    }
  }
  return out;
}

Outcome Outcome::failure(std::string why, std::string bytes) {
  return Outcome{false, std::move(why), std::move(bytes)};
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  // An empty needle is found at every position without advancing, so the loop below would not end.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  // Matches do not overlap: "aa" is counted once in "aaa", because the search resumes after the
  // whole needle.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A line feed that already follows a carriage return gets another one, so "\r\n" becomes
    // "\r\r\n", as on a terminal that maps output newlines.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------- ByteLog

void ByteLog::append(const char* data, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    bytes_.append(data, n);
    // Stores the log's size after this piece, not the piece's start. The offsets rise from entry
    // to entry, which the binary search in arrival_of depends on.
    arrivals_.emplace_back(bytes_.size(), Clock::now());
  }
  changed_.notify_all();
}

void ByteLog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes the waiters so that a closed log fails them at once instead of after their full timeout.
  changed_.notify_all();
}

// Succeeds only if the very next bytes are text, and gives up at the first byte that differs
// rather than at the deadline. With "abX" in the log, waiting for "abc" fails immediately. The
// cursor moves only on success, so a failed call leaves the bytes for another try.
Outcome ByteLog::expect(std::string_view text, Millis timeout) {
  std::unique_lock lock(mutex_);
  auto differs = [&] {
    // Only the part that has arrived is compared; with nothing after the cursor the two empty
    // strings are equal and the wait goes on.
    std::size_t have = std::min(bytes_.size() - cursor_, text.size());
    return bytes_.compare(cursor_, have, text.substr(0, have)) != 0;
  };
  changed_.wait_for(lock, timeout, [&] {
    return closed_ || differs() || bytes_.size() - cursor_ >= text.size();
  });
  if (!differs() && bytes_.size() - cursor_ >= text.size()) {
    cursor_ += text.size();
    return Outcome{true, {}, std::string(text)};
  }
  std::size_t have = std::min(bytes_.size() - cursor_, text.size());
  // Finds the length of the common prefix for the message; when it equals have, the bytes were
  // right but too few.
  std::size_t first = 0;
  while (first < have && bytes_[cursor_ + first] == text[first]) ++first;
  std::string why = describe_locked("exactly \"" + escaped(text) + "\"");
  why += "\n  agreeing for " + std::to_string(first) + " bytes; then expected \"" +
         escaped(text.substr(first, 40)) + "\" but got \"" +
         escaped(std::string_view(bytes_).substr(cursor_ + first, 40)) + "\"" +
         (first == have ? " (nothing more came)" : "");
  return Outcome::failure(std::move(why), bytes_.substr(cursor_));
}

// The order of choices is their priority: an earlier choice that could still match holds back a
// later one that already does. With "abc" and "ab" as choices and "ab" received, the wait
// continues for a c, and "ab" is taken only at the deadline or when the log closes.
Outcome ByteLog::expect_one_of(const std::vector<std::string>& choices, Millis timeout) {
  std::unique_lock lock(mutex_);
  // 1: matches, 0: undecided, -1: ruled out.
  auto state = [&](const std::string& choice) {
    std::size_t have = std::min(bytes_.size() - cursor_, choice.size());
    if (bytes_.compare(cursor_, have, choice, 0, have) != 0) return -1;
    if (have == choice.size()) return 1;
    // A closed log gets no more bytes, so a partial match can no longer be completed.
    return closed_ ? -1 : 0;
  };
  const std::string* taken = nullptr;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& choice : choices) {
      int s = state(choice);
      if (s == 1) taken = &choice;
      // The first choice not yet ruled out decides: a match ends the wait, an undecided one keeps
      // it going.
      if (s != -1) return s == 1;
    }
    return true;  // every choice ruled out
  });
  // At the deadline a choice that is still undecided counts as ruled out.
  for (std::size_t i = 0; taken == nullptr && i < choices.size(); ++i) {
    if (state(choices[i]) == 1) taken = &choices[i];
  }
  if (taken == nullptr) {
    std::string wanted = "one of";
    for (const auto& choice : choices) wanted += " \"" + escaped(choice) + "\"";
    return Outcome::failure(describe_locked(wanted), bytes_.substr(cursor_));
  }
  cursor_ += taken->size();
  return Outcome{true, {}, *taken};
}

// Returns the bytes before text, without text itself, and leaves the cursor behind it. From
// "xxOKyy", skipping past "OK" returns "xx" and the next read starts at "yy".
Outcome ByteLog::skip_past(std::string_view text, Millis timeout) {
  std::unique_lock lock(mutex_);
  std::size_t at = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    // The search restarts at the cursor on every wake-up, so a text split over two arrivals is
    // still found.
    at = bytes_.find(text, cursor_);
    return closed_ || at != std::string::npos;
  });
  if (at == std::string::npos) {
    return Outcome::failure(describe_locked("\"" + escaped(text) + "\" somewhere"),
                            bytes_.substr(cursor_));
  }
  Outcome result{true, {}, bytes_.substr(cursor_, at - cursor_)};
  cursor_ = at + text.size();
  return result;
}

// Finds text even when a line beginning with notice was printed in the middle of it. The notice
// line must be there and complete up to its CR LF, otherwise the call waits and then fails. Unlike
// skip_past, the returned bytes include text, with the notice line cut out.
Outcome ByteLog::skip_past_around(std::string_view text, std::string_view notice, Millis timeout) {
  std::unique_lock lock(mutex_);
  std::size_t notice_at = std::string::npos, notice_end = 0, end = std::string::npos;
  std::string without;  // from the cursor on, the notice line left out
  changed_.wait_for(lock, timeout, [&] {
    end = std::string::npos;
    notice_at = bytes_.find(notice, cursor_);
    const std::size_t line_end = notice_at == std::string::npos ? notice_at : bytes_.find("\r\n", notice_at);
    if (line_end != std::string::npos) {
      notice_end = line_end + 2;
      without = bytes_.substr(cursor_, notice_at - cursor_) + bytes_.substr(notice_end);
      if (const std::size_t at = without.find(text); at != std::string::npos) {
        // Back to the log's offsets: what follows the notice comes after it.
        const std::size_t text_end = cursor_ + at + text.size();
        // Example with the cursor at 0, text "hello" and the log "heNOTE x\r\nllo": the notice
        // spans 2 to 10, text ends at 5 in the joined string, and 5 + 8 gives 13, the end of the
        // log. If text ended before the notice, the maximum still puts the cursor behind the
        // notice line.
        end = std::max(notice_end, text_end > notice_at ? text_end + (notice_end - notice_at) : text_end);
      }
    }
    return closed_ || end != std::string::npos;
  });
  if (end == std::string::npos) {
    return Outcome::failure(describe_locked("\"" + escaped(text) + "\" somewhere, and around it a line \"" +
                                            escaped(notice) + "...\""),
                            bytes_.substr(cursor_));
  }
  // The length is converted back from log offsets to the joined string; in the example above 13 -
  // 8 gives the 5 bytes of "hello".
  Outcome result{true, {}, without.substr(0, end - cursor_ - (notice_end - notice_at))};
  cursor_ = end;
  return result;
}

Outcome ByteLog::take(std::size_t n, Millis timeout) {
  std::unique_lock lock(mutex_);
  // Closing ends the wait early, but bytes that came before it still count: the size is tested
  // again below.
  changed_.wait_for(lock, timeout, [&] { return closed_ || bytes_.size() - cursor_ >= n; });
  if (bytes_.size() - cursor_ < n) {
    return Outcome::failure(describe_locked(std::to_string(n) + " bytes"),
                            bytes_.substr(cursor_));
  }
  Outcome result{true, {}, bytes_.substr(cursor_, n)};
  cursor_ += n;
  return result;
}

// Unlike skip_past, the result includes the pattern.
Outcome ByteLog::take_until(std::string_view pattern, Millis timeout) {
  std::unique_lock lock(mutex_);
  std::size_t at = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    at = bytes_.find(pattern, cursor_);
    return closed_ || at != std::string::npos;
  });
  if (at == std::string::npos) {
    return Outcome::failure(describe_locked("bytes up to \"" + escaped(pattern) + "\""),
                            bytes_.substr(cursor_));
  }
  std::size_t end = at + pattern.size();
  Outcome result{true, {}, bytes_.substr(cursor_, end - cursor_)};
  cursor_ = end;
  return result;
}

std::string ByteLog::take_all() {
  std::lock_guard lock(mutex_);
  std::string result = bytes_.substr(cursor_);
  cursor_ = bytes_.size();
  return result;
}

// Collects output until none has come for the quiet period; each arrival starts that period anew.
// The timeout bounds the whole call for a program that never falls silent, and a closed log
// returns at once.
std::string ByteLog::take_quiet(Millis quiet, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    std::size_t seen = bytes_.size();
    auto until = std::min(deadline, Clock::now() + quiet);
    changed_.wait_until(lock, until, [&] { return bytes_.size() != seen || closed_; });
    if (bytes_.size() == seen || Clock::now() >= deadline) break;
  }
  std::string result = bytes_.substr(cursor_);
  cursor_ = bytes_.size();
  return result;
}

// Counts from the start of the log, not from the cursor, so bytes already consumed are included.
bool ByteLog::wait_size(std::size_t n, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ || bytes_.size() >= n; }) &&
         bytes_.size() >= n;
}

std::string ByteLog::all() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::string ByteLog::unread() const {
  std::lock_guard lock(mutex_);
  return bytes_.substr(cursor_);
}

std::size_t ByteLog::size() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

std::size_t ByteLog::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool ByteLog::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::pair<std::size_t, Clock::time_point>> ByteLog::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

Clock::time_point ByteLog::arrival_of(std::size_t i) const {
  std::lock_guard lock(mutex_);
  // The first piece whose end offset is greater than i contains byte i. With pieces ending at 5
  // and 9, byte 4 belongs to the first and byte 5 to the second; byte 9 has not arrived and yields
  // the maximum time.
  auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), i,
                             [](std::size_t value, const auto& piece) { return value < piece.first; });
  return it == arrivals_.end() ? Clock::time_point::max() : it->second;
}

std::string ByteLog::describe(std::string_view wanted) const {
  std::lock_guard lock(mutex_);
  return describe_locked(wanted);
}

// The context function is called by describe_locked while the log's mutex is held, so it must not
// use this log's locking methods.
void ByteLog::set_context(std::function<std::string()> context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

// The caller must already hold mutex_; the waiting methods call this under their own lock and
// could not lock again.
std::string ByteLog::describe_locked(std::string_view wanted) const {
  std::ostringstream out;
  out << name_ << ": waited for " << wanted << "\n  read so far (" << bytes_.size()
      << " bytes, the cursor at " << cursor_ << (closed_ ? ", closed" : "") << "):\n  \"";
  // Very long logs keep their head and the part around the cursor.
  constexpr std::size_t kHead = 2048, kTail = 12288;
  std::string_view all(bytes_);
  std::string_view before = all.substr(0, cursor_), after = all.substr(cursor_);
  // The consumed part is cut only beyond 2048 + 6144 = 8192 bytes. With the cursor at 10000, the
  // first 2048 and the last 6144 bytes are shown and 1808 are reported as left out.
  if (before.size() > kHead + kTail / 2) {
    out << escaped(before.substr(0, kHead)) << "\"\n  ... " << before.size() - kHead - kTail / 2
        << " bytes ...\n  \"" << escaped(before.substr(before.size() - kTail / 2));
  } else {
    out << escaped(before);
  }
  out << "[[cursor]]";
  if (after.size() > kTail) {
    out << escaped(after.substr(0, kTail)) << "\"\n  ... " << after.size() - kTail << " more bytes";
  } else {
    out << escaped(after) << "\"";
  }
  if (context_) out << "\n  " << context_();
  return out.str();
}

// ---------------------------------------------------------------- Pty

std::string lock_file_of(const std::string& path) {
  // Only the last path component counts: "/dev/pts/7" gives "/var/lock/LCK..7". A path without a
  // slash is used whole, since npos + 1 wraps to 0.
  return "/var/lock/LCK.." + path.substr(path.find_last_of('/') + 1);
}

pid_t lock_holder(const std::string& lock) {
  // Anyone may plant anything there: only a regular file is read, and a
  // FIFO opened without a writer does not hold the test up.
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  // Reading at most 31 of the 32 zeroed bytes leaves a terminator for strtol, which also skips
  // blanks that pad the number.
  char text[32] = {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const ssize_t n = regular ? ::read(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (n <= 0) return -1;
  const long pid = std::strtol(text, nullptr, 10);
  // Text that is not a number parses as 0 and is reported like a missing file. Positive results
  // only matter to callers that pass the value to kill, where 0 and negative numbers address
  // process groups.
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::vector<std::string> lock_files_naming(pid_t pid) {
  std::vector<std::string> found;
  DIR* dir = opendir("/var/lock");
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const std::string lock = std::string("/var/lock/") + entry->d_name;
    // The name is tested first, so that lock_holder opens nothing but lock files.
    if (std::string_view(entry->d_name).starts_with("LCK..") && lock_holder(lock) == pid) found.push_back(lock);
  }
  closedir(dir);
  return found;
}

Pty::Pty(std::string name, unsigned short rows, unsigned short cols, bool free_lock_name) : output_(std::move(name)) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  // Ptys passed over stay open until one is found, so that none comes twice.
  std::vector<std::pair<int, int>> passed_over;
  for (;;) {
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) fail_setup("openpty");
    slave_path_ = ttyname(slave_) ? ttyname(slave_) : "";
    if (slave_path_.empty()) fail_setup("ttyname");
    const pid_t holder = free_lock_name ? lock_holder(lock_file_of(slave_path_)) : -1;
    // Signal 0 only probes for existence: ESRCH means the holder is gone and its lock is stale,
    // while EPERM still means a live process. Otherwise the pty is passed over, until after 64 of
    // them the next is taken whatever its lock says.
    if (holder <= 0 || (kill(holder, 0) != 0 && errno == ESRCH) || passed_over.size() == 64) break;
    passed_over.emplace_back(master_, slave_);
  }
  for (const auto& [master, slave] : passed_over) {
    ::close(master);
    ::close(slave);
  }
  // openpty has no close-on-exec option, so it is set afterwards. A master inherited by an
  // executed child would keep the pty alive after hang_up.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  start_reader();
}

Pty::Pty(std::string name, const std::string& existing_tty) : output_(std::move(name)) {
  // Here master_ is the tty itself and there is no slave descriptor, which is why the methods
  // below fall back to master_.
  master_ = ::open(existing_tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail_setup("open " + existing_tty);
  slave_path_ = existing_tty;
  termios raw{};
  tcgetattr(master_, &raw);
  // Without raw mode this tty would echo, translate or line-buffer the bytes before the test saw
  // them.
  cfmakeraw(&raw);
  tcsetattr(master_, TCSANOW, &raw);
  start_reader();
}

void Pty::start_reader() {
  // Reads must not block, because read_pending holds a mutex during them, and write needs EAGAIN
  // to be able to honour its timeout.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (pipe2(wake_, O_CLOEXEC) != 0) fail_setup("pipe2");
  reader_ = std::thread([this] { read_loop(); });
}

Pty::~Pty() {
  // The reader has to be joined before its descriptors are closed; otherwise it could poll a
  // number already reused for something else.
  stop_reader();
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// The byte in the pipe ends a running poll at once. The joinable test lets the destructor call
// this again after hang_up.
void Pty::stop_reader() {
  stop_.store(true);
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  if (reader_.joinable()) reader_.join();
}

// Pause the reader first: while it keeps draining the master, room keeps coming back and the loop
// may not end. The writes go through a separate non-blocking descriptor for the slave, so the
// program's own output mode is untouched. The result says whether anything was accepted at all.
bool Pty::fill() {
  const int fd = ::open(slave_path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The test's side moves what it was given on in the background, so room
  // comes back for a while after the first refusal: full is when it takes
  // nothing more for half a second.
  const std::string filler(4096, '.');
  std::size_t taken = 0;
  for (int refused = 0; refused < 10;) {
    const ssize_t n = ::write(fd, filler.data(), filler.size());
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      refused = 0;
    } else if (n < 0 && errno == EAGAIN) {
      ++refused;
      std::this_thread::sleep_for(Millis(50));
    } else {
      break;
    }
  }
  ::close(fd);
  return taken > 0;
}

void Pty::hang_up() {
  // Closing the master is what hangs up the slave side, and the reader must have left it by then.
  // Setting master_ to -1 keeps the destructor from closing it again.
  stop_reader();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  output_.close();
}

void Pty::read_loop() {
  char buffer[65536];
  // Tokens are bytes the reader may still take under read_rate_: they accrue with time and are
  // spent by each read. A slow rate leaves bytes in the pty, so the program meets a slow terminal.
  double tokens = 0;
  auto last = Clock::now();
  while (!stop_.load()) {
    bool paused = paused_.load();
    unsigned rate = read_rate_.load();
    std::size_t allowed = sizeof buffer;
    // This bounds how long a change of the pause or the rate goes unnoticed.
    int timeout_ms = 50;
    if (rate != 0 && !paused) {
      auto now = Clock::now();
      tokens += rate * std::chrono::duration<double>(now - last).count();
      last = now;
      // Unused allowance is capped at 50 ms worth, so 1000 bytes per second permits bursts of at
      // most 50. The floor of 1 is for rates below 20, where the cap would otherwise stay under a
      // single byte and nothing would ever be read.
      tokens = std::min(tokens, std::max(1.0, rate / 20.0));
      allowed = static_cast<std::size_t>(tokens);
      if (allowed == 0) timeout_ms = 5;
    } else {
      // Time spent paused or unlimited earns no tokens.
      last = Clock::now();
    }
    // With no events requested poll ignores waiting data, which would otherwise make the loop spin
    // while paused or out of tokens.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, static_cast<short>(paused || allowed == 0 ? 0 : POLLIN), 0}};
    int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = read_pending(buffer, std::min(allowed, sizeof buffer));
    if (n > 0) {
      if (rate != 0) tokens -= static_cast<double>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // EIO: every slave descriptor is closed. We hold one, so this is the
      // end of the pty.
      break;
    }
  }
  // Whatever ended the loop, waiters on the log learn that nothing more is coming.
  output_.close();
}

// Called from the reader thread and, through take_pending, from the sending thread. The mutex
// covers both the read and the append, so that two pieces cannot enter the log in swapped order.
ssize_t Pty::read_pending(char* buffer, std::size_t size) {
  std::lock_guard reading(read_mutex_);
  const ssize_t n = ::read(master_, buffer, size);
  if (n <= 0) return n;
  bool flow = false;
  // Flow characters are noted but stay in the log. If a piece holds several, the last one decides
  // held_.
  for (ssize_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(buffer[i]);
    if (c == kXoff) {
      held_.store(true);
      xoffs_.fetch_add(1);
      flow = true;
    } else if (c == kXon) {
      held_.store(false);
      xons_.fetch_add(1);
      flow = true;
    }
  }
  output_.append(buffer, static_cast<std::size_t>(n));
  if (flow) {
    // held_ changed without this lock, so taking it before notifying is necessary: a waiter that
    // has just tested the old value is then already asleep and gets the wake-up.
    std::lock_guard lock(flow_mutex_);
    flow_changed_.notify_all();
  }
  return n;
}

void Pty::take_pending() {
  // Reading here would defeat a pause or a rate limit.
  if (paused_.load() || read_rate_.load() != 0) return;
  char buffer[4096];
  // A full buffer suggests that more is waiting; a short read or EAGAIN ends the loop.
  while (read_pending(buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
  }
}

// On false, part of the bytes may already have gone out. The deadline is looked at only after a
// refused write, so even a zero timeout makes one attempt.
bool Pty::write(std::string_view bytes, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{master_, POLLOUT, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  return true;
}

termios Pty::modes() const {
  termios modes{};
  tcgetattr(slave_ >= 0 ? slave_ : master_, &modes);
  return modes;
}

void Pty::set_modes(const termios& modes) { tcsetattr(slave_ >= 0 ? slave_ : master_, TCSANOW, &modes); }

std::size_t Pty::unread_by_program() const {
  int n = 0;
  // Without a slave descriptor the answer is 0, so on an existing tty the checks built on this
  // number see an empty queue.
  if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

bool Pty::wait_not_held(Clock::time_point deadline) const {
  std::unique_lock lock(flow_mutex_);
  return flow_changed_.wait_until(lock, deadline, [&] { return !held_.load(); });
}

// ---------------------------------------------------------------- PeerLine

PeerLine::PeerLine() : pty_("line", 24, 80, true) {
  // A freshly opened line as another program would have left it: cooked,
  // 1200 baud, so that the program's own settings and their undoing show.
  termios modes = pty_.modes();
  cfsetispeed(&modes, B1200);
  cfsetospeed(&modes, B1200);
  pty_.set_modes(modes);
}

PeerLine::PeerLine(const std::string& existing_tty) : pty_("line", existing_tty) {}

// The sending thread uses pty_ and must end before the members are destroyed.
PeerLine::~PeerLine() { stop_sending(); }

void PeerLine::send_paced(std::string bytes, std::chrono::nanoseconds gap, bool obey_xonxoff) {
  // One sender at a time: the earlier one is stopped, its unsent bytes dropped. sending_ is set
  // before the thread starts, so that a wait_sent right after this call does not take the line for
  // idle.
  stop_sending();
  stop_sending_.store(false);
  sending_.store(true);
  {
    std::lock_guard lock(times_mutex_);
    send_times_.clear();
    send_times_.reserve(bytes.size());
  }
  sender_ = std::thread([this, bytes = std::move(bytes), gap, obey_xonxoff] {
    // What the program sent is looked at on this thread, as a UART's flow
    // control does before each byte, not whenever the reader thread runs.
    const auto held = [&] {
      if (!obey_xonxoff) return false;
      pty_.take_pending();
      return pty_.held_by_xoff();
    };
    auto base = Clock::now();
    for (std::size_t i = 0; i < bytes.size() && !stop_sending_.load();) {
      // Each byte has a fixed place in the schedule instead of a sleep after the previous one, so
      // small delays do not add up. Every longer delay moves base instead.
      auto due = base + gap * static_cast<long long>(i);
      if (held()) {
        // Waits in steps of 50 ms, so that stop_sending is noticed even if no XON ever comes.
        while (!stop_sending_.load() && !pty_.wait_not_held(Clock::now() + Millis(50))) {
        }
        // Resume at the line's pace from now, not in a burst.
        auto now = Clock::now();
        if (now > due) {
          // With a gap of 1 ms, byte 10 due at 10 ms and the XON at 35 ms, base moves by 25 ms and
          // byte 11 is due at 36 ms.
          base += now - due;
          due = now;
        }
      }
      std::this_thread::sleep_until(due);
      // A wake-up the host made late is not made up in a burst (the bytes
      // would come faster than the line carries them, and more than an
      // XOFF can hold back): the schedule goes on from now.
      if (const auto now = Clock::now(); now - due > 2 * gap) base += now - due;
      if (held()) continue;  // an XOFF came during the wait: this byte waits too
      // A wire holds a byte or two, not what the host kept the program from
      // reading meanwhile: that much would be past the XOFF's reach.
      if (obey_xonxoff && pty_.unread_by_program() > 1) {
        std::this_thread::sleep_for(gap);
        // i has not advanced, so the same byte goes through all the checks again.
        continue;
      }
      // A write that fails or times out ends the sending early, and send_times_ then has fewer
      // entries than there were bytes.
      if (!pty_.write(std::string_view(bytes).substr(i, 1))) break;
      ++i;
      std::lock_guard lock(times_mutex_);
      send_times_.push_back(Clock::now());
    }
    sending_.store(false);
  });
}

// True means the sender has finished, not that all bytes went out or were read; wait_taken looks
// at the program's side. After false the sender keeps running.
bool PeerLine::wait_sent(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (sending_.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(5));
  }
  if (sender_.joinable()) sender_.join();
  return true;
}

void PeerLine::stop_sending() {
  stop_sending_.store(true);
  if (sender_.joinable()) sender_.join();
  sending_.store(false);
}

std::vector<Clock::time_point> PeerLine::send_times() const {
  std::lock_guard lock(times_mutex_);
  return send_times_;
}

bool PeerLine::wait_taken(Millis timeout) const {
  // The pty hands written bytes to the slave's queue a moment later, so an
  // empty queue counts only when seen twice in a row.
  auto deadline = Clock::now() + timeout;
  int empty_in_a_row = 0;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(20));
    // Any unread byte resets the count, so success takes two empty looks 20 ms apart.
    empty_in_a_row = pty_.unread_by_program() == 0 ? empty_in_a_row + 1 : 0;
    if (empty_in_a_row >= 2) return true;
  }
  return false;
}

// ---------------------------------------------------------------- Session

Session::Session(const ProgramOptions& options) : terminal_("screen", options.rows, options.cols) {
  // Taken before the program exists, so that a later comparison shows what it failed to restore.
  modes_at_start_ = terminal_.modes();

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> arg_strings{options.path};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // These are left out because the options set them below, or, for the locale and window size,
    // because the host's values would change what the program does.
    if (entry.starts_with("LANG=") || entry.starts_with("LC_") || entry.starts_with("TERM=") ||
        entry.starts_with("XDG_CONFIG_HOME=") ||
        entry.starts_with("LINES=") || entry.starts_with("COLUMNS=")) {
      continue;
    }
    // The equals sign is part of the name, so an option for "FOO=" does not remove "FOOBAR=".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    if (std::any_of(options.env.begin(), options.env.end(), [&](const std::string& e) { return e.starts_with(name); }))
      continue;
    env_strings.emplace_back(entry);
  }
  env_strings.push_back("LANG=" + options.lang);
  // No profiles of the user's own: a test that wants some names its own.
  if (std::none_of(options.env.begin(), options.env.end(),
                   [](const std::string& e) { return e.starts_with("XDG_CONFIG_HOME="); }))
    env_strings.push_back("XDG_CONFIG_HOME=/nonexistent/vellomar-test-config");
  env_strings.push_back("TERM=" + options.term);
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  // These hold pointers into the strings above, so neither string vector may change from here on.
  std::vector<char*> argv, envp;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Only root can change its identity; for other users the test simply runs as they are.
  const bool drop = options.as_nobody && geteuid() == 0;
  const char* workdir = options.workdir.empty() ? nullptr : options.workdir.c_str();
  const int slave = terminal_.slave();
  const long size_limit = options.file_size_limit;
  // Opened here, before the child changes directory and drops its privileges, so the path and
  // permissions are those of the test. The dup2 in the child yields a descriptor without
  // close-on-exec.
  const int error_fd = options.stderr_path.empty()
                           ? slave
                           : open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (error_fd < 0) fail_setup("open " + options.stderr_path);

  pid_ = fork();
  if (pid_ < 0) fail_setup("fork");
  if (pid_ == 0) {
    // The signal mask survives fork and exec; a signal blocked in the test's thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only a session leader can acquire a controlling terminal, so this precedes TIOCSCTTY.
    // Without it the program would get no SIGHUP when the terminal hangs up.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(error_fd, 2);
    // Closes the inherited pty masters too; a copy held by the program would prevent its own
    // terminal from hanging up.
    close_range(3, ~0U, 0);
    if (workdir != nullptr && chdir(workdir) != 0) _exit(126);
    if (size_limit >= 0) {
      // Writes past the limit then fail with EFBIG instead of killing.
      struct sigaction ignore {};
      // An ignored signal stays ignored across execve, so this reaches the program.
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, nullptr);
      rlimit limit{static_cast<rlim_t>(size_limit), static_cast<rlim_t>(size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The user id goes last, because after giving it up the process may no longer change its
    // groups. A failure exits with 126 rather than running the program with more rights than the
    // test asked for.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. The message goes to descriptor 2, hence to the screen log
    // unless stderr was sent to a file.
    static const char message[] = "harness: exec failed\r\n";
    (void)!::write(2, message, sizeof message - 1);
    _exit(127);
  }
  if (error_fd != slave) close(error_fd);
}

Session::~Session() {
  // Once reaped, the process id may belong to another process, so it is signalled only while no
  // status is recorded. The wait then removes the zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<int> Session::wait_exit(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A death by signal is reported as shells do it: SIGTERM, 15, gives 143. A program that
      // exits with 143 itself looks the same. The status is kept, so later calls return it without
      // waiting.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Tested after waitpid, so a zero timeout still looks once; running() relies on that.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(Millis(5));
  }
  return status_;
}

bool Session::running() { return !wait_exit(Millis(0)).has_value(); }

void Session::signal(int signo) {
  if (!status_) ::kill(pid_, signo);
}

// ---------------------------------------------------------------- helpers

Outcome same_modes(const termios& before, const termios& after) {
  // Gathers every difference instead of stopping at the first, so one failure shows all settings
  // left changed.
  std::ostringstream diff;
  auto flag = [&](const char* name, tcflag_t a, tcflag_t b) {
    if (a != b) diff << "\n  " << name << ": 0x" << std::hex << a << " -> 0x" << b << std::dec;
  };
  flag("c_iflag", before.c_iflag, after.c_iflag);
  flag("c_oflag", before.c_oflag, after.c_oflag);
  flag("c_cflag", before.c_cflag, after.c_cflag);
  flag("c_lflag", before.c_lflag, after.c_lflag);
  for (int i = 0; i < NCCS; ++i) {
    if (before.c_cc[i] != after.c_cc[i]) {
      diff << "\n  c_cc[" << i << "]: " << unsigned(before.c_cc[i]) << " -> " << unsigned(after.c_cc[i]);
    }
  }
  if (cfgetispeed(&before) != cfgetispeed(&after)) diff << "\n  input speed changed";
  if (cfgetospeed(&before) != cfgetospeed(&after)) diff << "\n  output speed changed";
  if (diff.str().empty()) return {};
  return Outcome::failure("terminal modes differ:" + diff.str());
}

TempDir::TempDir() {
  char pattern[] = "/tmp/vellomar-e2e-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail_setup("mkdtemp");
  path_ = pattern;
  // mkdtemp makes the directory accessible to its owner only; a program running as nobody has to
  // be able to enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed. FTW_PHYS
  // keeps symbolic links from being followed, so their targets stay.
  nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void TempDir::write(std::string_view name, std::string_view bytes, unsigned mode) const {
  std::string path = file(name);
  ::unlink(path.c_str());
  // The old file is unlinked rather than rewritten, since it may be read-only or a link. The new
  // one starts as 0600 and gets its mode last: it stays writable here even for 0444, and fchmod,
  // unlike open, is not subject to the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail_setup("create " + path);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail_setup("write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  fchmod(fd, mode);
  ::close(fd);
}

std::optional<std::string> TempDir::read(std::string_view name) const {
  std::ifstream in(file(name), std::ios::binary);
  // Only a file that cannot be opened gives nullopt; an empty one gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TempDir::exists(std::string_view name) const {
  struct stat info{};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(file(name).c_str(), &info) == 0;
}

void TempDir::open_to_nobody() const {
  // Changing the owner works only for root; the 0777 below opens the directory in the other case
  // too.
  if (geteuid() == 0) (void)!chown(path_.c_str(), kNobody, kNobody);
  chmod(path_.c_str(), 0777);
}

std::string copy_executable(const std::string& program, const TempDir& dir) {
  std::ifstream in(program, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + program);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string name = program.substr(program.rfind('/') + 1);
  // Mode 0755 lets a program started as nobody execute the copy.
  dir.write(name, bytes.str(), 0755);
  return dir.file(name);
}

// One loop more than there are processors, 9 on a host with 8, so that everything else has to
// compete for time.
BusyHost::BusyHost() : BusyHost(sysconf(_SC_NPROCESSORS_ONLN) + 1) {}

BusyHost::BusyHost(long loops) {
  const pid_t parent = getpid();
  for (long i = 0; i < loops; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Ends the loop if the test dies without running the destructor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);  // it ended before the line above
      // volatile makes every step observable, so the compiler has to keep the loop busy.
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    // A failed fork is passed over, leaving fewer loops.
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyHost::~BusyHost() {
  // All are killed before the first wait, so none keeps spinning while another is reaped.
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

unsigned free_port() {
  unsigned port = 0;
  const int fd = test::loopback_socket(-1, port);
  // The port is not reserved once the socket is closed, so the caller should use it soon; another
  // process may take it first.
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace vellomar::e2e
