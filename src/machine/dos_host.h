// What the emulated DOS stands on: the host's console (screen and keyboard
// lines) and its files. The machine makes no system calls; console/ and
// files/ provide the POSIX implementations, tests scripted ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/time.h"

namespace vellomar::machine {

// DOS error codes, as the handle services report them (negated in results).
enum DosError : int {
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosInvalidAccess = 12,
  kDosWriteFault = 29,
  kDosReadFault = 30,
};

// The console as the DOS sees it: the screen, standard input, and line
// input at the keyboard with the host's own editing and echo.
class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;

  // Result of the non-blocking reads below when nothing has come yet.
  static constexpr long kNotYet = -1;

  // Display output: bytes of code page 437 as the program wrote them.
  // `now` lets the screen bound how long it holds output back.
  virtual void display(const std::uint8_t* bytes, std::size_t count, Time now) = 0;
  // Puts held-back output on the screen.
  virtual void flush_display() = 0;

  // Standard input is the console keyboard (a terminal), not a file or pipe.
  virtual bool input_is_console() const = 0;
  // Redirected standard input: up to `max` bytes, 0 at its end, kNotYet.
  virtual long read_redirected(std::uint8_t* out, std::size_t max) = 0;
  // Descriptor that becomes readable when redirected input may have come.
  virtual int redirected_fd() const = 0;

  // There is a keyboard (a terminal) whose keys the DOS's line input reads.
  virtual bool has_keyboard() const = 0;
  // The DOS reads a line from the keyboard now, every key typed ahead
  // taken; and no longer. Line input is the DOS's own, on the BIOS keys.
  virtual void line_input_begins() {}
  virtual void line_input_ends() {}

  // Scripted consoles on the virtual clock: when input comes next; kNever.
  virtual Time next_event() const { return kNever; }
};

// The host's files, by name, opened into small host file numbers.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  enum class Access { read, write, read_write };
  enum class Whence { start, current, end };

  // Opens an existing file: a file number >= 0, or -DosError.
  virtual int open(const char* name, Access access) = 0;
  // Creates a file with normal attributes, cutting an existing one to
  // length 0, open for reading and writing: a file number, or -DosError.
  virtual int create(const char* name) = 0;
  // The printer's output, open for appending: a file number, or -DosError.
  virtual int open_printer() = 0;
  // Counts of bytes moved (a write may be short), or -DosError.
  virtual long read(int file, std::uint8_t* out, std::size_t count) = 0;
  virtual long write(int file, const std::uint8_t* bytes, std::size_t count) = 0;
  // The new position from the start, or -DosError.
  virtual long seek(int file, long offset, Whence whence) = 0;
  // 0, or -DosError.
  virtual int close(int file) = 0;
};

}  // namespace vellomar::machine
