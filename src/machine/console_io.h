// Host-side interfaces behind the PC's keyboard and display. The machine
// calls them from its service path, which may run in a signal handler:
// implementations must not allocate, lock or use stdio in next_key(),
// deadline(), wait_fd() or next_event().
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/time.h"

namespace vellomar::machine {

// The keyboard: host input decoded into BIOS key words.
class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // The next complete key as a BIOS key word (scan code << 8 | character
  // code), or -1 when none is complete yet. Never blocks. Input not yet
  // decoded stays where it is: no key is lost. Bits 16 and up may carry
  // what the keyboard wants to know of the key again in typed_as(); the
  // program never sees them.
  virtual int next_key(Time now) = 0;

  // What the program gets for `key` when it reads the BIOS keyboard
  // (int 16h): nullptr for the key itself, or the characters typed in its
  // place, each a key of its own (a host terminal's VT keys). Asked when
  // the key comes to the front of the queue; the text stays valid until
  // the next call. The DOS's line input takes keys as keys and never asks.
  virtual const char* typed_as(int /*key*/) { return nullptr; }

  // When undecided input (a lone Esc) is to be decided by time; kNever if
  // there is none. The machine calls next_key() again at that time.
  virtual Time deadline() const { return kNever; }

  // Descriptor that becomes readable when keys may have arrived; -1 if none.
  virtual int wait_fd() const { return -1; }

  // Scripted keyboards on the virtual clock: time of the next key; kNever.
  virtual Time next_event() const { return kNever; }
};

// Told by host code that is about to wait for the host (a screen that does
// not read) on the program's thread, outside the machine's own sleep.
class BlockingNotice {
 public:
  virtual ~BlockingNotice() = default;
  virtual void before_blocking() = 0;
};

// Something that holds output back and must push it out before the machine
// waits for input or time, and at the end of a run (the screen, files).
class FlushHook {
 public:
  virtual ~FlushHook() = default;
  virtual void flush() = 0;
  // Where to say that a flush is about to wait (the machine's own).
  virtual void set_blocking_notice(BlockingNotice*) {}
};

}  // namespace vellomar::machine
