// The PC BIOS services the program calls: the keyboard (int 16h) with its
// 15-key buffer, and the time of day (int 1Ah). Both ask the machine for
// time and, when the program polls with nothing to find, let it idle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/console_io.h"
#include "machine/cpu.h"
#include "machine/time.h"

namespace vellomar::machine {

class Pc;

class Bios {
 public:
  // BIOS keyboard buffer: 15 keys, as the PC's 16-word ring holds.
  static constexpr std::size_t kKeyBufferSize = 15;

  explicit Bios(Pc& pc) : pc_(pc) {}

  void set_keyboard(Keyboard* keyboard) { keyboard_ = keyboard; }
  Keyboard* keyboard() const { return keyboard_; }
  // The time of day at power-on, in ticks (the virtual clock's is set by
  // tests; the real clock's is local time).
  void set_ticks_at_power_on(std::uint32_t ticks);
  void set_ticks_at_power_on_from_local_time();

  // Software interrupt 16h or 1Ah; returns the flags. Any other vector is a
  // machine fault.
  std::uint16_t service(std::uint8_t vector, RegisterSet& regs);

  // The first waiting key without taking it, or -1; bits 16 and up are the
  // keyboard's own (see Keyboard::next_key).
  int peek_key();
  // Takes the first waiting key, or -1 when none waits.
  int take_key();
  // The host keyboard signalled readiness (a wait saw its descriptor), or
  // a decision by time may be due: it is asked at the next look.
  void note_keyboard_ready() { keyboard_ready_ = true; }
  // A sleep that watched the keyboard's descriptor ended at `at` without
  // it becoming readable: that was a look, and found nothing.
  void note_keyboard_quiet(Time at) { last_keyboard_look_ = at; }

  std::uint32_t ticks_since_midnight();
  // The first time at which the tick count moves on.
  Time next_tick_time();

 private:
  void fill_key_buffer();
  int peek_program_key();
  void take_program_key();
  std::uint16_t keyboard_service(RegisterSet& regs);
  std::uint16_t time_of_day_service(RegisterSet& regs);
  std::uint16_t flags_word(bool zero) const;

  static constexpr Time kKeyboardLookInterval = 4 * kMillisecond;

  Pc& pc_;
  Keyboard* keyboard_ = nullptr;
  std::array<int, kKeyBufferSize> key_buffer_{};
  // The rest of the characters typed in place of a key (typed_as), handed
  // to int 16h one at a time before the next key.
  const char* typed_ = nullptr;
  std::size_t key_count_ = 0;
  bool keyboard_ready_ = true;
  Time last_keyboard_look_ = 0;
  std::uint32_t ticks_at_power_on_ = 0;
  std::uint32_t last_ticks_read_ = 0;
  bool midnight_passed_ = false;
};

}  // namespace vellomar::machine
