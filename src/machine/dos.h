// The DOS of the emulated PC: its console services (display output,
// keyboard input with echo, direct console input, buffered line input) and
// its handle-based file services (open, create, read, write, seek, close),
// standing on the PC's BIOS keyboard and on the host's console and files.
//
// Each service is one indivisible instruction of the program (it runs in a
// Pc::Access scope) except where it waits: waiting for a key or a line goes
// through Pc::wait, so interrupts are served meanwhile.
//
// Handles: 0 standard input (the console, or the file or pipe it was
// redirected from), 1 standard output and 2 standard error (the screen),
// 3 the console device "CON:", 4 the printer "PRN:"/"LST:"; disk files get
// 5 and up. Device names are exactly "CON:", "PRN:" and "LST:", letters in
// either case; every other name is a host file name.
//
// Writes to disk files and the printer are held in a buffer per handle and
// written out when it fills, before the file is read or moved, at close, at
// every machine wait (a FlushHook), at commit() and at flush_all(). A write
// that failed later is reported by the next write or commit of that handle
// and by its close.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/console_io.h"
#include "machine/dos_host.h"

namespace vellomar::machine {

class Pc;

class Dos final : public FlushHook {
 public:
  static constexpr int kStandardInput = 0;
  static constexpr int kStandardOutput = 1;
  static constexpr int kStandardError = 2;
  static constexpr int kConsoleDevice = 3;
  static constexpr int kPrinterDevice = 4;
  static constexpr int kFirstFileHandle = 5;
  static constexpr int kHandleCount = 20;
  static constexpr std::size_t kFileBufferSize = 4096;
  // Line input takes at most this many characters, as the DOS's own
  // 128-byte console buffer holds with its CR.
  static constexpr std::size_t kLineCharacters = 127;

  enum class OpenMode { read, write, read_write };
  using Whence = FileSystem::Whence;

  // Registers itself as a flush hook of `pc`.
  Dos(Pc& pc, ConsoleHost& console, FileSystem& files);
  // Writes out and closes what is still open.
  ~Dos() override;
  Dos(const Dos&) = delete;
  Dos& operator=(const Dos&) = delete;

  // ---- console (int 21h functions 02h, 01h, 06h)
  // Writes one byte to standard output (the screen), unchanged.
  void display_output(std::uint8_t ch);
  // Waits for a key and echoes it. A key without a character code gives 0,
  // and the next console input gives its scan code. With no keyboard,
  // standard input's next byte; at the end of input, Ctrl-Z.
  std::uint8_t keyboard_input_echo();
  // The waiting key's character (0 then the scan code as above) without
  // echo, or -1 when no key waits. Does not wait; a machine that polls this
  // in vain goes idle.
  int direct_console_input();

  // ---- handles (int 21h functions 3Dh, 3Ch, 3Fh, 40h, 42h, 3Eh)
  // Results are handles or counts >= 0, or -DosError.
  int open(const char* name, OpenMode mode);
  int create(const char* name);
  long read(int handle, void* buffer, std::size_t count);
  long write(int handle, const void* bytes, std::size_t count);
  long seek(int handle, long offset, Whence whence);
  int close(int handle);

  // The handle names the console or the printer (never a disk file).
  static bool is_device(int handle) { return handle >= 0 && handle < kFirstFileHandle; }
  // The handle writes to the screen.
  static bool is_console_output(int handle) {
    return handle == kStandardOutput || handle == kStandardError || handle == kConsoleDevice;
  }

  // Writes out what the files and the printer hold back.
  void flush() override;
  // Writes out what one handle holds back: 0, or -error when the host
  // refused this write or an earlier one.
  int commit(int handle);
  // The end of a run: files, printer and the screen.
  void flush_all();

 private:
  enum class Kind { closed, file, printer };
  enum class Buffered { none, reading, writing };
  struct Handle {
    Kind kind = Kind::closed;
    int file = -1;  // host file number; the printer opens on its first write
    bool readable = false;
    bool writable = false;
    int failure = 0;  // a held-back write that failed: -DosError
    Buffered buffered = Buffered::none;
    std::size_t length = 0;    // bytes in `data`
    std::size_t position = 0;  // next byte to read from `data`
    std::array<std::uint8_t, kFileBufferSize> data{};
  };

  Handle* file_handle(int handle);
  int flush_handle(Handle& h);
  std::uint32_t handle_bit(const Handle& h) const;
  int drop_read_ahead(Handle& h);
  long read_file(Handle& h, std::uint8_t* out, std::size_t count);
  long write_file(Handle& h, const std::uint8_t* bytes, std::size_t count);
  int allocate(int file, bool readable, bool writable);

  int take_console_char();
  long read_console(std::uint8_t* out, std::size_t count);
  long read_redirected(std::uint8_t* out, std::size_t count);
  enum class LineEdit { more, ended, end_of_input };
  bool collect_line();
  LineEdit edit_line(int key);
  bool add_line_char(std::uint8_t ch);
  void erase_line_char();
  void echo_line_char(std::uint8_t ch);
  void echo(const char* bytes, std::size_t count);

  Pc& pc_;
  ConsoleHost& console_;
  FileSystem& files_;
  std::array<Handle, kHandleCount> handles_{};
  // Handles whose buffer holds bytes to write, one bit each: a flush at
  // every wait then touches none of the buffers that hold nothing.
  std::uint32_t writing_{};
  static_assert(kHandleCount <= 32);

  // The CON driver's half-delivered key: the scan code after a 0.
  int pending_scan_ = -1;
  // The console line being handed over, with its CR LF.
  std::array<std::uint8_t, kLineCharacters + 2> line_{};
  std::size_t line_length_ = 0;
  std::size_t line_position_ = 0;
  // The line typed last, which F1, F3 and Right copy from.
  std::array<std::uint8_t, kLineCharacters> template_{};
  std::size_t template_length_ = 0;
};

}  // namespace vellomar::machine
