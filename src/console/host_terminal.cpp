#include "console/host_terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "console/cp437.h"
#include "console/session_log.h"
#include "machine/pc.h"
#include "posix/decimal.h"
#include "posix/monotonic.h"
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

// ---- VT keys: PC key words to what an xterm sends for the same key.

// xterm's modifier bits (its parameter is 1 + these).
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;

// A cursor, editing or function key: its words plain, with Shift, Ctrl and
// Alt, and how xterm names it: a final letter (CSI 1;m X, and CSI X or
// SS3 X unmodified) or a number (CSI n;m ~).
struct VtKey {
  std::uint16_t normal, shift, ctrl, alt;
  char final;  // 0: a numbered key
  int number;
  bool cursor;  // follows the cursor-key mode (CSI or SS3 unmodified)
};

constexpr VtKey function_vt_key(int n, int number) {  // F1..F12
  if (n == 11) return {0x8500, 0x8700, 0x8900, 0x8B00, 0, number, false};
  if (n == 12) return {0x8600, 0x8800, 0x8A00, 0x8C00, 0, number, false};
  const auto word = [n](int base) { return static_cast<std::uint16_t>((base + n) << 8); };
  return {word(0x3A), word(0x53), word(0x5D), word(0x67), n <= 4 ? static_cast<char>('P' + n - 1) : '\0',
          number, false};
}

// PgUp and PgDn themselves are the program's hot keys: not here.
constexpr VtKey kVtKeys[] = {
    {0x4800, 0x4800, 0x8D00, 0x9800, 'A', 0, true},   // Up
    {0x5000, 0x5000, 0x9100, 0xA000, 'B', 0, true},   // Down
    {0x4D00, 0x4D00, 0x7400, 0x9D00, 'C', 0, true},   // Right
    {0x4B00, 0x4B00, 0x7300, 0x9B00, 'D', 0, true},   // Left
    {0x4700, 0x4700, 0x7700, 0x9700, 'H', 0, true},   // Home
    {0x4F00, 0x4F00, 0x7500, 0x9F00, 'F', 0, true},   // End
    {0x5200, 0x5200, 0x9200, 0xA200, 0, 2, false},    // Insert
    {0x5300, 0x5300, 0x9300, 0xA300, 0, 3, false},    // Delete
    {0, 0, 0x8400, 0x9900, 0, 5, false},              // Ctrl and Alt with PgUp
    {0, 0, 0x7600, 0xA100, 0, 6, false},              // Ctrl and Alt with PgDn
    function_vt_key(1, 11), function_vt_key(2, 12), function_vt_key(3, 13), function_vt_key(4, 14),
    function_vt_key(5, 15), function_vt_key(6, 17), function_vt_key(7, 18), function_vt_key(8, 19),
    function_vt_key(9, 20), function_vt_key(10, 21), function_vt_key(11, 23), function_vt_key(12, 24),
};

// The keypad keys the PC's words tell from the main keys (its / and Enter
// it does not), and their final bytes in the application keypad mode.
constexpr std::pair<std::uint16_t, char> kKeypad[] = {
    {0x5230, 'p'}, {0x4F31, 'q'}, {0x5032, 'r'}, {0x5133, 's'}, {0x4B34, 't'}, {0x4C35, 'u'}, {0x4D36, 'v'},
    {0x4737, 'w'}, {0x4838, 'x'}, {0x4939, 'y'}, {0x532E, 'n'}, {0x4A2D, 'm'}, {0x372A, 'j'}, {0x4E2B, 'k'},
};

// The Alt keys that are the program's hot keys: X, H, B, E, S, Q.
constexpr std::uint16_t kHotAltKeys[] = {0x2D00, 0x2300, 0x3000, 0x1200, 0x1F00, 0x1000};

// The letter or digit of an Alt key word, for keys that came without their
// character; 0 for none.
char alt_key_character(std::uint16_t word) {
  static constexpr char kRows[] = "qwertyuiop\0\0\0\0asdfghjkl\0\0\0\0\0zxcvbnm";
  const int scan = word >> 8;
  if ((word & 0xFF) != 0) return 0;
  if (scan >= 0x10 && scan <= 0x32) return kRows[scan - 0x10];
  if (scan >= 0x78 && scan <= 0x81) return "1234567890"[scan - 0x78];
  return 0;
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
    : input_fd_(options.input_fd),
      output_fd_(options.output_fd),
      vt_keys_(options.vt_keys),
      screen_(options.pass_strings),
      utf8_text_(options.utf8_text) {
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

int HostTerminal::decode_key(Time now) {
  for (;;) {
    if (decoder_.has_key()) return decoder_.take_key_and_detail();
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
  decoder_.expire(now);
  return decoder_.take_key_and_detail();
}

int HostTerminal::next_key(Time now) {
  const int saved_errno = errno;
  // A program that is busy (sending a file, say) still looks at the
  // keyboard now and then: what it wrote meanwhile goes out then, and a
  // UTF-8 character cut short is shown for what its bytes are.
  if (utf8_have_ > 0 && now - utf8_since_ >= kUtf8Wait) {
    if (output_length_ == 0) oldest_output_ = now;
    release_utf8();
    flush();
  }
  if (output_length_ > 0 && now - oldest_output_ >= kOutputHoldTime) flush();
  int key = -1;
  if (keyboard_fd_ >= 0) {
    key = decode_key(now);
    // typed_as() wants the key's detail; without VT keys the keyboard gives
    // exactly the PC's words.
    if (key >= 0 && !vt_keys_) key &= 0xFFFF;
  }
  errno = saved_errno;
  return key;
}

const char* HostTerminal::typed_as(int key) {
  if (!vt_keys_ || key < 0) return nullptr;
  const auto word = static_cast<std::uint16_t>(key);
  char* out = vt_text_.data();
  *out++ = '\x1b';

  for (const auto& [keypad_word, final_byte] : kKeypad) {
    if (word != keypad_word) continue;
    if (!application_keypad_) return nullptr;  // the key's character
    *out++ = 'O';
    *out++ = final_byte;
    *out = 0;
    return vt_text_.data();
  }

  int mods = (key & KeyDecoder::kModifierMask) >> KeyDecoder::kModifierShift;
  if ((mods & kMeta) != 0) mods = (mods & ~kMeta) | kAlt;
  for (const VtKey& vt : kVtKeys) {
    int implied = -1;
    if (word == vt.normal) implied = 0;
    else if (word == vt.shift) implied = kShift;
    else if (word == vt.ctrl) implied = kCtrl;
    else if (word == vt.alt) implied = kAlt;
    if (implied < 0 || word == 0) continue;
    // The word tells one modifier; the detail, when there is one, tells
    // them all (Ctrl+Shift, and Shift with a cursor key, whose word is the
    // plain key's).
    if (mods == 0) mods = implied;
    if (vt.final != 0) {
      if (mods == 0) {
        *out++ = vt.cursor && !application_cursor_keys_ ? '[' : 'O';
      } else {
        *out++ = '[';
        *out++ = '1';
        *out++ = ';';
        out += put_decimal(out, static_cast<std::uint32_t>(1 + mods));
      }
      *out++ = vt.final;
    } else {
      *out++ = '[';
      out += put_decimal(out, static_cast<std::uint32_t>(vt.number));
      if (mods != 0) {
        *out++ = ';';
        out += put_decimal(out, static_cast<std::uint32_t>(1 + mods));
      }
      *out++ = '~';
    }
    *out = 0;
    return vt_text_.data();
  }

  if (word == 0x0F00) return "\x1b[Z";  // Shift-Tab

  // Alt with a character that is no hot key: ESC and the character, as
  // xterm's meta-sends-escape.
  if ((word & 0xFF) != 0) return nullptr;
  for (std::uint16_t hot : kHotAltKeys) {
    if (word == hot) return nullptr;
  }
  char c = static_cast<char>((key & KeyDecoder::kAltCharacterMask) >> KeyDecoder::kAltCharacterShift);
  if (c == 0) c = alt_key_character(word);
  if (c == 0) return nullptr;
  *out++ = c;
  *out = 0;
  return vt_text_.data();
}

Time HostTerminal::deadline() const {
  const Time utf8_due = utf8_have_ > 0 ? utf8_since_ + kUtf8Wait : machine::kNever;
  return std::min(utf8_due, keyboard_deadline());
}

Time HostTerminal::keyboard_deadline() const {
  if (keyboard_fd_ < 0) return machine::kNever;
  if (typed_taken_ < typed_released_) return 0;  // an answer asked for
  if (input_start_ < input_end_) return 0;  // bytes read and not decoded: at once
  return decoder_.deadline();
}

int HostTerminal::wait_fd() const {
  if (keyboard_fd_ < 0 || keyboard_gone_) return -1;
  return keyboard_fd_;
}

// ---------------------------------------------------------------- line input

void HostTerminal::line_input_begins() {
  // The program asks for a line: the next answer is typed.
  if (answers_held()) typed_released_ = typed_ahead_.find('\r', typed_taken_) + 1;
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
  if (utf8_have_ > 0 && now - utf8_since_ >= kUtf8Wait) release_utf8();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pieces = screen_.feed(bytes[i]);
    for (std::size_t p = 0; p < pieces; ++p) show(screen_.piece(p));
  }
  if (utf8_have_ > 0) utf8_since_ = now;
  if (output_length_ > 0 && now - oldest_output_ >= kOutputHoldTime) flush();
}

void HostTerminal::show(const ScreenScanner::Piece& piece) {
  using Kind = ScreenScanner::Kind;
  if (piece.kind == Kind::dropped) return;
  // Room for the piece and a UTF-8 character held before it (up to three
  // bytes, each three bytes of UTF-8 when let go).
  if (output_length_ + piece.size + 9 > output_.size()) flush();
  if (piece.kind == Kind::text) {
    line_open_.store(piece.bytes[0] != '\n', std::memory_order_relaxed);
    put_text(piece.bytes[0]);
    return;
  }
  release_utf8();
  if (piece.kind == Kind::sequence) note_modes(piece.bytes, piece.size);
  std::memcpy(output_.data() + output_length_, piece.bytes, piece.size);
  output_length_ += piece.size;
}

// ESC = and ESC > set the keypad's application and numeric modes, ESC c
// resets both; ESC [ ? 1 h and ESC [ ? 1 l set and reset the cursor-key
// mode, alone or among other modes.
void HostTerminal::note_modes(const std::uint8_t* sequence, std::size_t size) {
  if (size == 2) {
    if (sequence[1] == '=') application_keypad_ = true;
    if (sequence[1] == '>') application_keypad_ = false;
    if (sequence[1] == 'c') application_cursor_keys_ = application_keypad_ = false;
    return;
  }
  const std::uint8_t final_byte = sequence[size - 1];
  if (size < 5 || sequence[1] != '[' || sequence[2] != '?' || (final_byte != 'h' && final_byte != 'l')) return;
  int param = 0;
  for (std::size_t i = 3; i < size; ++i) {
    const std::uint8_t byte = sequence[i];
    if (byte >= '0' && byte <= '9') {
      if (param < 10000) param = param * 10 + (byte - '0');
      continue;
    }
    if (param == 1) application_cursor_keys_ = final_byte == 'h';
    param = 0;
  }
}

// A byte that continues the UTF-8 character held, as a well-formed one
// may (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool HostTerminal::continues_utf8(std::uint8_t byte) const {
  if ((byte & 0xC0) != 0x80) return false;
  if (utf8_have_ != 1) return true;
  switch (utf8_held_[0]) {
    case 0xE0: return byte >= 0xA0;
    case 0xED: return byte <= 0x9F;
    case 0xF0: return byte >= 0x90;
    case 0xF4: return byte <= 0x8F;
    default: return true;
  }
}

void HostTerminal::put_text(std::uint8_t byte) {
  if (utf8_have_ > 0) {
    if (continues_utf8(byte)) {
      utf8_held_[utf8_have_++] = byte;
      if (utf8_have_ == utf8_need_) {
        for (std::size_t i = 0; i < utf8_have_; ++i) output_[output_length_++] = static_cast<char>(utf8_held_[i]);
        utf8_have_ = 0;
      }
      return;
    }
    release_utf8();
  }
  if (utf8_text_ && byte >= 0xC2 && byte <= 0xF4) {
    utf8_held_[0] = byte;
    utf8_have_ = 1;
    utf8_need_ = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    return;
  }
  if (byte >= 0x80 && utf8_) {
    output_length_ += cp437::to_utf8(byte, output_.data() + output_length_);
    return;
  }
  output_[output_length_++] = static_cast<char>(byte);
}

// The bytes held as the start of a UTF-8 character were not one: each is
// shown as its code page 437 character.
void HostTerminal::release_utf8() {
  const std::size_t held = utf8_have_;
  utf8_have_ = 0;
  for (std::size_t i = 0; i < held; ++i) {
    const std::uint8_t byte = utf8_held_[i];
    if (utf8_) output_length_ += cp437::to_utf8(byte, output_.data() + output_length_);
    else output_[output_length_++] = static_cast<char>(byte);
  }
}

void HostTerminal::flush_display() {
  // The end of the run: nothing more comes to finish a character.
  release_utf8();
  flush();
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
      const long long left = give_up_at - monotonic_now();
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
  const long long at = monotonic_now() + grace;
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
