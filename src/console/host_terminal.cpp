#include "console/host_terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "console/cp437.h"
#include "console/session_log.h"
#include "machine/pc.h"
#include "posix/restore.h"

namespace vellomar::host {
namespace {

using machine::Time;

// xterm: save the metaSendsEscape setting and turn it on; put it back.
constexpr char kMetaOn[] = "\x1b[?1036s\x1b[?1036h";
constexpr char kMetaRestore[] = "\x1b[?1036r";

void set_attributes(int fd, const termios& modes) {
  while (tcsetattr(fd, TCSANOW, &modes) != 0 && errno == EINTR) {
  }
}

bool contains_utf8(const char* value) {
  for (const char* p = value; *p != 0; ++p) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(p[0]) != 'u' || lower(p[1]) != 't' || lower(p[2]) != 'f') continue;
    const char* rest = p[3] == '-' ? p + 4 : p + 3;
    if (rest[0] == '8') return true;
  }
  return false;
}

// The VT100/xterm sequence of a PC key word (normal cursor mode, as a
// Linux host's readline and vi expect by default), or nullptr.
const char* vt_sequence(int key) {
  switch (key) {
    case 0x4800: return "\x1b[A";   // Up
    case 0x5000: return "\x1b[B";   // Down
    case 0x4D00: return "\x1b[C";   // Right
    case 0x4B00: return "\x1b[D";   // Left
    case 0x4700: return "\x1b[H";   // Home
    case 0x4F00: return "\x1b[F";   // End
    case 0x5200: return "\x1b[2~";  // Insert
    case 0x5300: return "\x1b[3~";  // Delete
    case 0x3B00: return "\x1bOP";   // F1
    case 0x3C00: return "\x1bOQ";   // F2
    case 0x3D00: return "\x1bOR";   // F3
    case 0x3E00: return "\x1bOS";   // F4
    default: return nullptr;
  }
}

// A character typed as a key: the BIOS gives such keys (Alt with the keypad
// digits, say) with scan code 0; the program looks at the character alone.
int typed_character(char c) { return static_cast<unsigned char>(c) == 0x1B ? 0x011B : static_cast<unsigned char>(c); }

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Readable now (or hung up); never waits.
short poll_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  return p.revents;
}

}  // namespace

bool HostTerminal::locale_is_utf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != 0) return contains_utf8(value);
  }
  return false;
}

HostTerminal::HostTerminal(const Options& options)
    : input_fd_(options.input_fd), output_fd_(options.output_fd), vt_keys_(options.vt_keys) {
  input_is_terminal_ = isatty(input_fd_) == 1;
  if (input_is_terminal_) {
    keyboard_fd_ = input_fd_;
  } else if (options.tty_path != nullptr) {
    // Non-blocking, as it may carry xterm's meta mode reset on the way out;
    // reads follow a poll anyway.
    const int fd = ::open(options.tty_path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && isatty(fd) == 1) {
      keyboard_fd_ = fd;
      own_keyboard_fd_ = true;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (keyboard_fd_ >= 0 && tcgetattr(keyboard_fd_, &original_) != 0) {
    if (own_keyboard_fd_) ::close(keyboard_fd_);
    keyboard_fd_ = -1;
    own_keyboard_fd_ = false;
    input_is_terminal_ = false;
  }

  const bool output_is_terminal = isatty(output_fd_) == 1;
  switch (options.charset) {
    case Charset::from_locale: utf8_ = output_is_terminal && locale_is_utf8(); break;
    case Charset::utf8: utf8_ = true; break;
    case Charset::as_is: utf8_ = false; break;
  }

  // Key polling: every byte as typed, nothing done by the terminal.
  keys_ = original_;
  keys_.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  keys_.c_oflag &= ~OPOST;
  keys_.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  keys_.c_cflag &= ~(CSIZE | PARENB);
  keys_.c_cflag |= CS8;
  keys_.c_cc[VMIN] = 0;  // reads never block (they follow a poll anyway)
  keys_.c_cc[VTIME] = 0;

  // Line input: the terminal edits and echoes. CR reaches the program as
  // CR and ends the line (VEOL), echoed as CR alone (no ECHOCTL "^M", no
  // output processing), as the PC's line input returns the cursor to the
  // start of the line. Ctrl-C still interrupts; the stop and quit
  // characters that would leave the terminal in this mode are off.
  line_ = original_;
  line_.c_iflag &= ~(INLCR | IGNCR | ICRNL | IXON | IXOFF);
  line_.c_oflag &= ~OPOST;
  line_.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
  line_.c_lflag &= ~(ECHONL | ECHOCTL | ECHOPRT);
  line_.c_cc[VEOL] = '\r';
  line_.c_cc[VSUSP] = _POSIX_VDISABLE;
  line_.c_cc[VQUIT] = _POSIX_VDISABLE;
  line_quiet_ = line_;
  line_quiet_.c_lflag &= ~ECHO;

  // Keys at the console, with Enter; lines of a text file when standard
  // input is redirected.
  for (const std::string& answer : options.answers) typed_ahead_ += answer + (input_is_terminal_ ? "\r" : "\r\n");

  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;

  if (options.meta_sends_escape && keyboard_fd_ >= 0) {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strncmp(term, "xterm", 5) == 0) {
      if (output_is_terminal) meta_fd_ = output_fd_;
      else if (own_keyboard_fd_) meta_fd_ = keyboard_fd_;
    }
  }
}

HostTerminal::~HostTerminal() {
  flush();
  restore();
  if (own_keyboard_fd_) ::close(keyboard_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void HostTerminal::attach(machine::Pc& pc) {
  pc_ = &pc;
  pc.set_keyboard(this);
  pc.add_flush_hook(this);
}

// ---------------------------------------------------------------- modes

void HostTerminal::start() {
  if (started_ || restored_.load()) return;
  started_ = true;
  if (keyboard_fd_ < 0) return;
  apply(keys_);
  if (meta_fd_ >= 0) {
    write_out(meta_fd_, kMetaOn, sizeof kMetaOn - 1);
    meta_on_ = true;
  }
}

void HostTerminal::apply(const termios& modes) {
  if (keyboard_fd_ < 0 || restored_.load()) return;
  if (!changed_) {
    restore_slot_ = register_restore(keyboard_fd_, original_);
    changed_ = true;
  }
  set_attributes(keyboard_fd_, modes);
  // restore() may have run meanwhile on another thread: it wins.
  if (restored_.load()) set_attributes(keyboard_fd_, original_);
}

void HostTerminal::restore() {
  if (restored_.exchange(true)) return;
  const int saved_errno = errno;
  if (line_open_.load() && !output_gone_) {
    ssize_t ignored = ::write(output_fd_, "\r\n", 2);
    (void)ignored;
  }
  if (!changed_) {
    errno = saved_errno;
    return;
  }
  set_attributes(keyboard_fd_, original_);
  if (meta_on_) {
    ssize_t ignored = ::write(meta_fd_, kMetaRestore, sizeof kMetaRestore - 1);
    (void)ignored;
  }
  unregister_restore(restore_slot_);
  errno = saved_errno;
}

// ---------------------------------------------------------------- keyboard

std::size_t HostTerminal::read_keyboard() {
  if (input_start_ == input_end_) input_start_ = input_end_ = 0;
  if (keyboard_gone_ || input_end_ == input_.size()) return 0;
  const short events = poll_now(keyboard_fd_);
  if ((events & POLLIN) != 0) {
    const ssize_t n = ::read(keyboard_fd_, input_.data() + input_end_, input_.size() - input_end_);
    if (n > 0) {
      input_end_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  }
  // Hung up: no keyboard any more (and no descriptor that is always ready).
  if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) keyboard_hung_up();
  return 0;
}

// A terminal that hung up is gone for good (the window closed, the
// connection dropped) even where no SIGHUP reached us (not our controlling
// terminal): the run ends as for a hang-up.
void HostTerminal::keyboard_hung_up() {
  if (keyboard_gone_) return;
  keyboard_gone_ = true;
  if (pc_ != nullptr) pc_->request_stop(SIGHUP);
}

int HostTerminal::decode_key(Time now, bool settle) {
  for (;;) {
    if (decoder_.has_key()) return decoder_.take_key();
    if (typed_taken_ < typed_released_) {
      while (typed_taken_ < typed_released_ && decoder_.room() >= KeyDecoder::kMaxKeysPerByte)
        decoder_.feed(static_cast<std::uint8_t>(typed_ahead_[typed_taken_++]), now);
      continue;
    }
    // Keys typed since come after every answer.
    if (answers_held()) break;
    if (input_start_ == input_end_ && read_keyboard() == 0) break;
    while (input_start_ < input_end_ && !decoder_.has_key()) decoder_.feed(input_[input_start_++], now);
  }
  // Nothing more has come: undecided input is decided by its time.
  if (settle) decoder_.settle();
  else decoder_.expire(now);
  return decoder_.take_key();
}

int HostTerminal::next_key(Time now) {
  const int saved_errno = errno;
  // A program that is busy (sending a file, say) still looks at the
  // keyboard now and then: what it wrote meanwhile goes out then.
  if (output_length_ > 0 && now - oldest_output_ >= kOutputHoldTime) flush();
  int key = -1;
  if (vt_rest_ != nullptr) {
    key = typed_character(*vt_rest_++);
    if (*vt_rest_ == 0) vt_rest_ = nullptr;
  } else if (keyboard_fd_ >= 0 && !line_mode_) {
    key = decode_key(now, false);
    if (const char* sequence = vt_keys_ ? vt_sequence(key) : nullptr) {
      key = typed_character(sequence[0]);
      vt_rest_ = sequence + 1;
    }
  }
  errno = saved_errno;
  return key;
}

Time HostTerminal::deadline() const {
  if (vt_rest_ != nullptr) return 0;  // the rest of a sequence: at once
  if (typed_taken_ < typed_released_) return 0;  // an answer asked for
  if (keyboard_fd_ < 0 || line_mode_) return machine::kNever;
  if (input_start_ < input_end_) return 0;  // bytes read and not decoded: at once
  return decoder_.deadline();
}

int HostTerminal::wait_fd() const {
  if (keyboard_fd_ < 0 || line_mode_ || keyboard_gone_) return -1;
  return keyboard_fd_;
}

// ---------------------------------------------------------------- line input

int HostTerminal::begin_line_input(Time now) {
  if (!has_keyboard()) return -1;
  if (answers_held()) {
    // The program asks for a line: the next answer is typed.
    typed_released_ = typed_ahead_.find('\r', typed_taken_) + 1;
  }
  for (;;) {
    const int key = decode_key(now, true);
    if (key >= 0) return key;
    // Into line mode without echo first. Bytes typed since the last read
    // are then handed over at once (the line discipline passes what it
    // held as a line of its own), and bytes that come meanwhile stay
    // unechoed: either way they are keys typed ahead, taken as keys.
    apply(line_quiet_);
    line_mode_ = true;
    if ((poll_now(keyboard_fd_) & POLLIN) != 0) {
      apply(keys_);
      line_mode_ = false;
      continue;
    }
    apply(line_);
    // The prompt goes out only now, so that what is typed in answer to it
    // finds the terminal editing and echoing.
    flush();
    return -1;
  }
}

long HostTerminal::read_line(std::uint8_t* out, std::size_t max) {
  if (!has_keyboard() || !line_mode_) return 0;
  const short events = poll_now(keyboard_fd_);
  if ((events & POLLIN) == 0) {
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) keyboard_hung_up();
    return keyboard_gone_ ? 0 : kNotYet;
  }
  const ssize_t n = ::read(keyboard_fd_, out, max);
  if (n > 0 && log_ != nullptr) log_->typed(out, static_cast<std::size_t>(n));
  if (n >= 0) return static_cast<long>(n);  // 0: end of input (Ctrl-D)
  if (errno == EINTR || errno == EAGAIN) return kNotYet;
  keyboard_hung_up();
  return 0;
}

void HostTerminal::end_line_input() {
  if (!line_mode_) return;
  apply(keys_);
  line_mode_ = false;
}

long HostTerminal::read_redirected(std::uint8_t* out, std::size_t max) {
  if (typed_taken_ < typed_ahead_.size() && !input_is_terminal_) {
    const std::size_t n = std::min(max, typed_ahead_.size() - typed_taken_);
    std::memcpy(out, typed_ahead_.data() + typed_taken_, n);
    typed_taken_ += n;
    return static_cast<long>(n);
  }
  const short events = poll_now(input_fd_);
  if ((events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return kNotYet;
  const ssize_t n = ::read(input_fd_, out, max);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EINTR || errno == EAGAIN) return kNotYet;
  return 0;  // a read error ends the input
}

// ---------------------------------------------------------------- screen

void HostTerminal::display(const std::uint8_t* bytes, std::size_t count, Time now) {
  if (log_ != nullptr) log_->screen(bytes, count);
  if (output_length_ == 0) oldest_output_ = now;
  for (std::size_t i = 0; i < count; ++i) {
    if (output_length_ + 3 > output_.size()) flush();
    if (output_state_ == OutputState::text && bytes[i] != 0x1B) line_open_.store(bytes[i] != '\n', std::memory_order_relaxed);
    put(bytes[i]);
  }
  if (output_length_ > 0 && now - oldest_output_ >= kOutputHoldTime) flush();
}

void HostTerminal::put(std::uint8_t byte) {
  constexpr std::uint8_t kEsc = 0x1B;
  constexpr std::uint8_t kCan = 0x18;
  constexpr std::uint8_t kSub = 0x1A;
  switch (output_state_) {
    case OutputState::text:
      if (byte == kEsc) output_state_ = OutputState::escape;
      break;
    case OutputState::escape:
    case OutputState::csi:
      if (byte == kEsc) break;
      if (byte == kCan || byte == kSub || byte >= 0x80) {
        output_state_ = OutputState::text;  // the sequence is abandoned
      } else if (byte < 0x20) {
        // A control byte inside a sequence acts on its own.
      } else if (output_state_ == OutputState::escape) {
        if (byte == '[') output_state_ = OutputState::csi;
        else if (byte >= 0x30) output_state_ = OutputState::text;  // final byte
      } else if (byte >= 0x40) {
        output_state_ = OutputState::text;  // final byte of the CSI sequence
      }
      if (byte < 0x80) {
        output_[output_length_++] = static_cast<char>(byte);
        return;
      }
      break;
  }
  if (byte >= 0x80 && utf8_) {
    output_length_ += cp437::to_utf8(byte, output_.data() + output_length_);
    return;
  }
  output_[output_length_++] = static_cast<char>(byte);
}

void HostTerminal::write_out(int fd, const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count && !output_gone_) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_writable(fd)) return;  // dropped: the way out does not wait
    } else {
      output_gone_ = true;  // the screen is gone (hung up, closed)
    }
  }
}

bool HostTerminal::wait_writable(int fd) {
  // The machine lets its interrupts in while the screen keeps it waiting.
  if (blocking_notice_ != nullptr) blocking_notice_->before_blocking();
  for (;;) {
    int timeout = -1;
    const long long give_up_at = give_up_at_.load();
    if (give_up_at != 0) {
      const long long left = give_up_at - monotonic_ns();
      if (left <= 0) return false;
      timeout = static_cast<int>((left + 999999) / 1000000);
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    const int ready = poll(p, wake_[0] >= 0 ? 2 : 1, timeout);
    if (ready > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    if (ready > 0 && (p[1].revents & POLLIN) != 0) {
      char drained[16];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
    }
  }
}

void HostTerminal::bound_output(Time grace) {
  const int saved_errno = errno;
  const long long at = monotonic_ns() + grace;
  give_up_at_.store(at == 0 ? 1 : at);
  if (wake_[1] >= 0) {
    const char wake = 1;
    ssize_t ignored = ::write(wake_[1], &wake, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

void HostTerminal::flush() {
  if (output_length_ == 0) return;
  const int saved_errno = errno;
  write_out(output_fd_, output_.data(), output_length_);
  output_length_ = 0;
  errno = saved_errno;
}

}  // namespace vellomar::host
