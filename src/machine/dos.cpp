/*
 * Serves the program's DOS calls for the console and for file handles on top of the PC's key
 * queue, a console host and a host file system. Public services open a Pc::Access scope, sort the
 * handle into console, printer or disk file, and pass the work to private helpers. Console reads
 * collect an edited line first and then hand it out piecemeal, while the character calls take keys
 * one by one. Disk files and the printer share one buffer per handle, which holds either
 * read-ahead or unwritten bytes, so changing direction must first empty it. A host write error is
 * kept in the handle, because it can surface long after the write that caused it was reported as
 * done.
 */
#include "machine/dos.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

#include "machine/pc.h"

namespace vellomar::machine {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kBs = 0x08;
constexpr std::uint8_t kDel = 0x7F;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCtrlZ = 0x1A;
constexpr std::uint8_t kCtrlC = 0x03;
constexpr std::uint8_t kCtrlD = 0x04;
constexpr std::uint8_t kEsc = 0x1B;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The device a name stands for, or -1 for a file name: exactly "CON:",
// "PRN:" or "LST:", letters in either case.
int device_of(const char* name) {
  // The length test comes first, so name[3] is read only when it exists. "con:" matches, but "CON"
  // and "CON:X" are file names. The name must not be null; open() and create() check that
  // beforehand.
  if (std::strlen(name) != 4 || name[3] != ':') return -1;
  const char word[4] = {lower(name[0]), lower(name[1]), lower(name[2]), 0};
  if (std::strcmp(word, "con") == 0) return Dos::kConsoleDevice;
  if (std::strcmp(word, "prn") == 0 || std::strcmp(word, "lst") == 0) return Dos::kPrinterDevice;
  return -1;
}

}  // namespace

Dos::Dos(Pc& pc, ConsoleHost& console, FileSystem& files) : pc_(pc), console_(console), files_(files) {
  // The printer uses the same buffering as a disk file, but its host file stays at -1 until the
  // first write, so a run that prints nothing opens no printer output.
  Handle& printer = handles_[kPrinterDevice];
  printer.kind = Kind::printer;
  printer.writable = true;
  pc_.add_flush_hook(this);
}

Dos::~Dos() {
  // Held-back bytes must go out while their host files are still open. The loop below also closes
  // the printer if a write opened it.
  flush();
  for (Handle& h : handles_) {
    if (h.file >= 0) files_.close(h.file);
  }
}

// ---------------------------------------------------------------- console

void Dos::display_output(std::uint8_t ch) {
  Pc::Access access(pc_);
  pc_.note_activity();
  console_.display(&ch, 1, pc_.now());
}

void Dos::echo(const char* bytes, std::size_t count) {
  console_.display(reinterpret_cast<const std::uint8_t*>(bytes), count, pc_.now());
}

int Dos::take_console_char() {
  // The second half of a key without a character goes out before a new key is taken. Left arrow,
  // key word 0x4B00, gives 0 on this call and 0x4B on the next; masking with 0xFF also drops the
  // keyboard's private bits from 16 up.
  if (pending_scan_ >= 0) {
    const int scan = pending_scan_;
    pending_scan_ = -1;
    return scan;
  }
  const int key = pc_.take_key();
  if (key < 0) return -1;
  const int ch = key & 0xFF;
  if (ch == 0) pending_scan_ = (key >> 8) & 0xFF;
  return ch;
}

std::uint8_t Dos::keyboard_input_echo() {
  Pc::Access access(pc_);
  for (;;) {
    int ch = take_console_char();
    if (ch < 0 && !console_.has_keyboard()) {
      // No keyboard: standard input stands in for it, as on DOS.
      std::uint8_t byte = kCtrlZ;
      // This calls the waiting helper of this class, so it blocks until a byte or the end of input
      // comes. The end gives Ctrl-Z, as does a console input that has no keyboard.
      if (!console_.input_is_console() && read_redirected(&byte, 1) != 1) byte = kCtrlZ;
      ch = byte;
    }
    if (ch >= 0) {
      const char c = static_cast<char>(ch);
      echo(&c, 1);
      return static_cast<std::uint8_t>(ch);
    }
    // Reached only with a keyboard present, since the branch above sets ch in the other case.
    // After the wait the queue is looked at again, because a wait may end without a key.
    pc_.wait(-1, true, console_.next_event());
  }
}

int Dos::direct_console_input() {
  Pc::Access access(pc_);
  int ch = take_console_char();
  if (ch < 0 && !console_.has_keyboard() && !console_.input_is_console()) {
    std::uint8_t byte = 0;
    // The host is asked directly here, not through the waiting helper, because this service must
    // not block. Nothing yet and end of input both leave ch at -1.
    if (console_.read_redirected(&byte, 1) == 1) ch = byte;
  }
  if (ch >= 0) {
    pc_.note_activity();
    return ch;
  }
  pc_.idle_poll(IdleKind::keyboard_poll);
  return -1;
}

long Dos::read_redirected(std::uint8_t* out, std::size_t count) {
  for (;;) {
    const long n = console_.read_redirected(out, count);
    // kNotYet is the one result that leads to a wait. Other negative results are turned into 0, so
    // the caller sees them as the end of input.
    if (n != ConsoleHost::kNotYet) return std::max(n, 0L);
    pc_.wait(console_.redirected_fd(), false, console_.next_event());
  }
}

long Dos::read_console(std::uint8_t* out, std::size_t count) {
  // A new line is collected only when the last one is used up. Typing AB and Enter holds four
  // bytes, A B CR LF: a read of 3 gets A B CR, and the next read gets LF without waiting for a
  // key.
  if (line_position_ == line_length_ && !collect_line()) return 0;
  const std::size_t n = std::min(count, line_length_ - line_position_);
  std::memcpy(out, line_.data() + line_position_, n);
  line_position_ += n;
  return static_cast<long>(n);
}

// Echoes `ch` as the line input shows it: a control character as ^X.
void Dos::echo_line_char(std::uint8_t ch) {
  if (ch < 0x20) {
    // Adding 0x40 gives the letter of the control key: 0x01 is shown as ^A and Tab, 0x09, as ^I.
    // The line itself keeps the single original byte.
    const char shown[2] = {'^', static_cast<char>(ch + 0x40)};
    echo(shown, 2);
    return;
  }
  echo(reinterpret_cast<const char*>(&ch), 1);
}

bool Dos::add_line_char(std::uint8_t ch) {
  // A full line rings the bell and drops the character. The limit leaves the last two bytes of
  // line_ free for the CR LF that collect_line() appends.
  if (line_length_ == kLineCharacters) {
    const char bell = static_cast<char>(kBel);
    echo(&bell, 1);
    return false;
  }
  line_[line_length_++] = ch;
  echo_line_char(ch);
  return true;
}

void Dos::erase_line_char() {
  if (line_length_ == 0) return;
  const std::uint8_t ch = line_[--line_length_];
  echo("\b \b", 3);
  // A control character took two columns on the screen but one byte in the line, so a second
  // column is wiped.
  if (ch < 0x20) echo("\b \b", 3);  // its ^
}

// One key of buffered line input, edited as the PC's DOS edits: Backspace
// and Left erase, Esc drops what was typed (a backslash and a new line),
// Right and F1 copy one character of the line typed last, F3 the rest of
// it; Enter ends the line; any other key without a character does nothing.
Dos::LineEdit Dos::edit_line(int key) {
  constexpr int kLeft = 0x4B00;
  constexpr int kRight = 0x4D00;
  constexpr int kF1 = 0x3B00;
  constexpr int kF3 = 0x3D00;
  // The keyboard's private bits above 15 are cut off, or the comparisons with the key words below
  // would fail.
  const int word = key & 0xFFFF;
  const std::uint8_t ch = static_cast<std::uint8_t>(word & 0xFF);
  if (ch == 0 || ch == 0xE0) {
    if (word == kLeft) {
      erase_line_char();
    } else if (word == kRight || word == kF1) {
      if (line_length_ < template_length_) add_line_char(template_[line_length_]);
    } else if (word == kF3) {
      while (line_length_ < template_length_ && add_line_char(template_[line_length_])) {
      }
    }
    return LineEdit::more;
  }
  switch (ch) {
    case kCr:
    case kLf: {
      const char c = static_cast<char>(ch);
      echo(&c, 1);
      // The template is saved before the CR LF is appended, so it holds typed characters only. An
      // empty line empties the template too.
      std::memcpy(template_.data(), line_.data(), line_length_);
      template_length_ = line_length_;
      return LineEdit::ended;
    }
    case kBs:
    case kDel:
      erase_line_char();
      return LineEdit::more;
    case kEsc:
      echo("\\\r\n", 3);
      // Only the current line is dropped; the template stays, so F3 can still bring back the line
      // typed last.
      line_length_ = 0;
      return LineEdit::more;
    case kCtrlC:
      // The run ends, as the PC's Ctrl-C ended a program at its line input.
      echo("^C\r\n", 4);
      pc_.request_stop(SIGINT);
      return LineEdit::more;
    case kCtrlD:
      // A Linux terminal's end of input, on a line with nothing typed.
      return line_length_ == 0 ? LineEdit::end_of_input : LineEdit::more;
    default:
      add_line_char(ch);
      return LineEdit::more;
  }
}

// Buffered line input: collects one line typed at the keyboard and holds
// it with its CR LF. False at the end of input with nothing typed.
bool Dos::collect_line() {
  line_length_ = 0;
  line_position_ = 0;
  bool asked = false;  // the console was told that a line is read
  bool ended = false;
  while (console_.has_keyboard()) {
    const int key = pc_.take_key();
    if (key < 0) {
      // The console is told just once per line, and only when the key queue has run empty. The
      // queue is then looked at once more before the first wait.
      if (!asked) {
        console_.line_input_begins();
        asked = true;
        continue;
      }
      pc_.wait(-1, true, console_.next_event());
      continue;
    }
    const LineEdit edit = edit_line(key);
    if (edit == LineEdit::more) continue;
    ended = edit == LineEdit::ended;
    if (!ended) line_length_ = 0;
    break;
  }
  if (asked) console_.line_input_ends();
  pc_.note_activity();
  // Enter on an empty line still yields CR LF, so the result is true and cannot be taken for the
  // end of input. If the keyboard goes away in mid-line, the loop ends and what was typed is
  // handed over without CR LF.
  if (ended) {
    line_[line_length_++] = kCr;
    line_[line_length_++] = kLf;
  }
  return line_length_ > 0;
}

// ---------------------------------------------------------------- handles

Dos::Handle* Dos::file_handle(int handle) {
  if (handle < kFirstFileHandle || handle >= kHandleCount) return nullptr;
  Handle& h = handles_[static_cast<std::size_t>(handle)];
  return h.kind == Kind::file ? &h : nullptr;
}

int Dos::allocate(int file, bool readable, bool writable) {
  for (int i = kFirstFileHandle; i < kHandleCount; ++i) {
    Handle& h = handles_[static_cast<std::size_t>(i)];
    if (h.kind != Kind::closed) continue;
    h.kind = Kind::file;
    h.file = file;
    h.readable = readable;
    h.writable = writable;
    // A reused slot must not inherit the failure or buffer state of its former file. The old bytes
    // in data need no clearing, since a length of 0 puts them out of reach.
    h.failure = 0;
    h.buffered = Buffered::none;
    h.length = 0;
    h.position = 0;
    return i;
  }
  // This function takes over the host file number. With slots 5 to 19 all in use, the file is
  // closed here, because the caller gets only the error and could not close it.
  files_.close(file);
  return -kDosTooManyOpenFiles;
}

int Dos::open(const char* name, OpenMode mode) {
  Pc::Access access(pc_);
  pc_.note_activity();
  if (name == nullptr) return -kDosFileNotFound;
  const int device = device_of(name);
  // A device name gives its fixed handle without using a slot, and the mode is not looked at.
  if (device >= 0) return device;
  FileSystem::Access how = FileSystem::Access::read;
  if (mode == OpenMode::write) how = FileSystem::Access::write;
  if (mode == OpenMode::read_write) how = FileSystem::Access::read_write;
  const int file = files_.open(name, how);
  if (file < 0) return file;
  return allocate(file, mode != OpenMode::write, mode != OpenMode::read);
}

int Dos::create(const char* name) {
  Pc::Access access(pc_);
  pc_.note_activity();
  if (name == nullptr) return -kDosPathNotFound;
  const int device = device_of(name);
  if (device >= 0) return device;
  const int file = files_.create(name);
  if (file < 0) return file;
  return allocate(file, true, true);
}

long Dos::read(int handle, void* buffer, std::size_t count) {
  Pc::Access access(pc_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  switch (handle) {
    case kStandardInput:
      if (count == 0) return 0;
      return console_.input_is_console() ? read_console(out, count) : read_redirected(out, count);
    case kStandardOutput:
    case kStandardError:
    case kConsoleDevice:
      if (count == 0) return 0;
      return read_console(out, count);
    case kPrinterDevice:
      return 0;  // a printer has nothing to read
    default:
      break;
  }
  Handle* h = file_handle(handle);
  if (h == nullptr) return -kDosInvalidHandle;
  if (!h->readable) return -kDosAccessDenied;
  pc_.note_activity();
  return read_file(*h, out, count);
}

long Dos::write(int handle, const void* bytes, std::size_t count) {
  Pc::Access access(pc_);
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  pc_.note_activity();
  switch (handle) {
    case kStandardInput:
      return -kDosAccessDenied;
    case kStandardOutput:
    case kStandardError:
    case kConsoleDevice:
      console_.display(in, count, pc_.now());
      return static_cast<long>(count);
    case kPrinterDevice: {
      Handle& printer = handles_[kPrinterDevice];
      // If opening fails, file stays at -1 and the next write tries again.
      if (printer.file < 0) {
        const int file = files_.open_printer();
        if (file < 0) return file;
        printer.file = file;
      }
      return write_file(printer, in, count);
    }
    default:
      break;
  }
  Handle* h = file_handle(handle);
  if (h == nullptr) return -kDosInvalidHandle;
  if (!h->writable) return -kDosAccessDenied;
  return write_file(*h, in, count);
}

long Dos::seek(int handle, long offset, Whence whence) {
  Pc::Access access(pc_);
  if (is_device(handle)) return 0;
  Handle* h = file_handle(handle);
  if (h == nullptr) return -kDosInvalidHandle;
  // Held-back bytes belong at the old position and must be written before the host file moves.
  if (const int failed = flush_handle(*h); failed < 0) return failed;
  if (h->buffered == Buffered::reading) {
    // The host's position is ahead of the program's by the unread bytes.
    if (whence == Whence::current) offset -= static_cast<long>(h->length - h->position);
    h->buffered = Buffered::none;
    h->length = 0;
    h->position = 0;
  }
  return files_.seek(h->file, offset, whence);
}

int Dos::close(int handle) {
  Pc::Access access(pc_);
  pc_.note_activity();
  if (handle == kPrinterDevice) {
    // The printer stays open; a failed write is forgotten with its output.
    Handle& printer = handles_[kPrinterDevice];
    flush_handle(printer);
    printer.failure = 0;
    return 0;
  }
  if (is_device(handle)) return 0;
  Handle* h = file_handle(handle);
  if (h == nullptr) return -kDosInvalidHandle;
  const int flushed = flush_handle(*h);
  // Read separately because flush_handle() returns 0 when nothing is held back, even if an earlier
  // flush failed. The file is closed and the slot freed whatever went wrong; the errors are
  // reported afterwards, write failures ahead of the close's own.
  const int failure = h->failure;
  const int closed = files_.close(h->file);
  h->kind = Kind::closed;
  h->file = -1;
  h->failure = 0;
  h->buffered = Buffered::none;
  h->length = 0;
  h->position = 0;
  if (flushed < 0) return flushed;
  if (failure < 0) return failure;
  return closed < 0 ? closed : 0;
}

// Writes out what `h` holds back; the failure, if any, stays with it.
int Dos::flush_handle(Handle& h) {
  if (h.buffered != Buffered::writing) return 0;
  std::size_t done = 0;
  while (done < h.length) {
    const long n = files_.write(h.file, h.data.data() + done, h.length - done);
    // A short write just continues with the rest. A count of 0 is treated as a write fault, since
    // the loop would otherwise make no progress.
    if (n <= 0) {
      h.failure = n < 0 ? static_cast<int>(n) : -kDosWriteFault;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The buffer is emptied after a failure as well: the unwritten rest is dropped, and clearing the
  // bit keeps flush() from trying it again at later waits. The failure stays until the handle is
  // closed.
  h.buffered = Buffered::none;
  h.length = 0;
  h.position = 0;
  writing_ &= ~handle_bit(h);
  return h.failure;
}

// Gives back read-ahead that the program has not taken, so a write goes
// where the program's position is.
int Dos::drop_read_ahead(Handle& h) {
  if (h.buffered != Buffered::reading) return 0;
  const long unread = static_cast<long>(h.length - h.position);
  h.buffered = Buffered::none;
  h.length = 0;
  h.position = 0;
  if (unread == 0) return 0;
  const long moved = files_.seek(h.file, -unread, Whence::current);
  return moved < 0 ? static_cast<int>(moved) : 0;
}

long Dos::read_file(Handle& h, std::uint8_t* out, std::size_t count) {
  if (const int failed = flush_handle(h); failed < 0) return failed;
  std::size_t done = 0;
  while (done < count) {
    if (h.buffered == Buffered::reading && h.position < h.length) {
      const std::size_t n = std::min(count - done, h.length - h.position);
      std::memcpy(out + done, h.data.data() + h.position, n);
      h.position += n;
      done += n;
      continue;
    }
    const long n = files_.read(h.file, h.data.data(), h.data.size());
    // Bytes already copied out take precedence over the error: the program gets the shorter count,
    // and the error is not stored.
    if (n < 0) return done > 0 ? static_cast<long>(done) : n;
    if (n == 0) break;
    h.buffered = Buffered::reading;
    h.length = static_cast<std::size_t>(n);
    h.position = 0;
  }
  return static_cast<long>(done);
}

long Dos::write_file(Handle& h, const std::uint8_t* bytes, std::size_t count) {
  // After a failed flush, further writes are refused, so no later data lands behind a gap.
  if (h.failure < 0) return h.failure;
  if (const int failed = drop_read_ahead(h); failed < 0) return failed;
  std::size_t done = 0;
  while (done < count) {
    // A full buffer is written out only when more bytes follow. A write of 5000 bytes into an
    // empty buffer fills 4096, flushes them and leaves 904 held back; one of exactly 4096 stays in
    // the buffer.
    if (h.length == h.data.size() && flush_handle(h) < 0) return h.failure;
    const std::size_t n = std::min(count - done, h.data.size() - h.length);
    std::memcpy(h.data.data() + h.length, bytes + done, n);
    h.buffered = Buffered::writing;
    writing_ |= handle_bit(h);
    h.length += n;
    done += n;
  }
  return static_cast<long>(count);
}

int Dos::commit(int handle) {
  Pc::Access access(pc_);
  Handle* h = handle == kPrinterDevice ? &handles_[kPrinterDevice] : file_handle(handle);
  if (h == nullptr) return 0;
  // Checked before flushing, because flush_handle() reports 0 for an empty buffer and would hide
  // the earlier failure. Handles that are not open files count as having nothing to write.
  if (h->failure < 0) return h->failure;
  return flush_handle(*h);
}

std::uint32_t Dos::handle_bit(const Handle& h) const {
  // The bit number is the handle's index, found from its address, so h must be an element of
  // handles_ and not a copy.
  return std::uint32_t{1} << static_cast<unsigned>(&h - handles_.data());
}

void Dos::flush() {
  // The scan stops as soon as no bits are left, since flush_handle() clears the bit of each handle
  // it empties. Failures are not returned here; they wait in the handle for its next write, commit
  // or close.
  for (std::size_t i = 0; writing_ != 0 && i < handles_.size(); ++i) {
    if ((writing_ & (std::uint32_t{1} << i)) != 0) flush_handle(handles_[i]);
  }
}

void Dos::flush_all() {
  flush();
  console_.flush_display();
}

}  // namespace vellomar::machine
