#include "machine/bios.h"

#include <time.h>

#include <algorithm>

#include "machine/pc.h"
#include "machine/registers.h"

namespace vellomar::machine {
namespace {

// 1193180 / 65536 Hz, wrapping at midnight after 0x1800B0 ticks.
constexpr std::uint32_t kTicksPerDay = 0x1800B0;
constexpr std::int64_t kPitHz = 1193180;
constexpr std::int64_t kTickDivisor = 65536;

}  // namespace

void Bios::set_ticks_at_power_on(std::uint32_t ticks) { ticks_at_power_on_ = ticks % kTicksPerDay; }

void Bios::set_ticks_at_power_on_from_local_time() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  tm local{};
  localtime_r(&wall.tv_sec, &local);
  const std::int64_t ns_since_midnight =
      (static_cast<std::int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * kSecond +
      wall.tv_nsec;
  const __int128 ticks = static_cast<__int128>(ns_since_midnight) * kTicksPerDay / (86400 * kSecond);
  ticks_at_power_on_ = static_cast<std::uint32_t>(ticks);
}

std::uint16_t Bios::service(std::uint8_t vector, RegisterSet& regs) {
  switch (vector) {
    case hw::kKeyboardService:
      return keyboard_service(regs);
    case hw::kTimeOfDayService:
      return time_of_day_service(regs);
    default:
      pc_.fault("software interrupt with no service behind it");
  }
}

std::uint16_t Bios::flags_word(bool zero) const {
  std::uint16_t flags = 0x0002;  // bit 1 always reads 1
  if (zero) flags |= hw::kFlagZero;
  if (pc_.interrupt_flag()) flags |= hw::kFlagInterrupt;
  return flags;
}

// ---------------------------------------------------------------- int 16h

void Bios::fill_key_buffer() {
  if (keyboard_ == nullptr) return;
  // On the real clock the host keyboard is asked when it has signalled
  // readiness to a wait, when a decision by time or a scripted key is due,
  // and otherwise at most every few milliseconds: a busy loop polling
  // int 16h costs no system call (nor clock read) per poll.
  const Time recent = pc_.recent_time();
  if (pc_.clock_mode() == ClockMode::real_clock && keyboard_->wait_fd() >= 0 && !keyboard_ready_ &&
      recent - last_keyboard_look_ < kKeyboardLookInterval && keyboard_->deadline() > recent &&
      keyboard_->next_event() > recent)
    return;
  const Time t = pc_.now();
  keyboard_ready_ = false;
  last_keyboard_look_ = t;
  while (key_count_ < key_buffer_.size()) {
    const int key = keyboard_->next_key(t);
    if (key < 0) break;
    key_buffer_[key_count_++] = key;
  }
}

int Bios::peek_key() {
  fill_key_buffer();
  return key_count_ > 0 ? key_buffer_[0] : -1;
}

int Bios::take_key() {
  fill_key_buffer();
  if (key_count_ == 0) return -1;
  const int key = key_buffer_[0];
  std::copy(key_buffer_.begin() + 1, key_buffer_.begin() + static_cast<std::ptrdiff_t>(key_count_), key_buffer_.begin());
  --key_count_;
  pc_.note_activity();
  return key;
}

// The key int 16h shows next: the first waiting key, or the next character
// typed in place of one.
int Bios::peek_program_key() {
  if (typed_ == nullptr) {
    const int key = peek_key();
    if (key < 0) return -1;
    typed_ = keyboard_ != nullptr ? keyboard_->typed_as(key) : nullptr;
    if (typed_ == nullptr || *typed_ == 0) {
      typed_ = nullptr;
      return key & 0xFFFF;
    }
    take_key();
  }
  // A character typed as a key has no scan code, as those the BIOS makes of
  // Alt and the keypad digits; Esc keeps its own word.
  const auto c = static_cast<unsigned char>(*typed_);
  return c == 0x1B ? 0x011B : c;
}

void Bios::take_program_key() {
  if (typed_ == nullptr) {
    take_key();
    return;
  }
  if (*++typed_ == 0) typed_ = nullptr;
  pc_.note_activity();
}

std::uint16_t Bios::keyboard_service(RegisterSet& regs) {
  const std::uint8_t function = static_cast<std::uint8_t>(regs.ax >> 8);
  if (function == 0x01) {
    int key = peek_program_key();
    if (key < 0) {
      pc_.idle_poll(IdleKind::keyboard_poll);
      key = peek_program_key();
    }
    if (key < 0) return flags_word(true);
    regs.ax = static_cast<std::uint16_t>(key);
    return flags_word(false);
  }
  if (function == 0x00) {
    int key = peek_program_key();
    while (key < 0) {
      pc_.wait(-1, true, kNever);
      key = peek_program_key();
    }
    take_program_key();
    regs.ax = static_cast<std::uint16_t>(key);
    return flags_word(false);
  }
  // Functions this machine does not offer leave the registers alone.
  return flags_word(false);
}

// ---------------------------------------------------------------- int 1Ah

std::uint32_t Bios::ticks_since_midnight() {
  const __int128 elapsed = static_cast<__int128>(pc_.now()) * kPitHz / (kTickDivisor * kSecond);
  const std::uint64_t total = ticks_at_power_on_ + static_cast<std::uint64_t>(elapsed);
  return static_cast<std::uint32_t>(total % kTicksPerDay);
}

Time Bios::next_tick_time() {
  const __int128 elapsed = static_cast<__int128>(pc_.now()) * kPitHz / (kTickDivisor * kSecond);
  const __int128 next = elapsed + 1;
  // Smallest time whose tick count reaches `next`.
  return static_cast<Time>((next * kTickDivisor * kSecond + kPitHz - 1) / kPitHz);
}

std::uint16_t Bios::time_of_day_service(RegisterSet& regs) {
  const std::uint8_t function = static_cast<std::uint8_t>(regs.ax >> 8);
  if (function != 0x00) return flags_word(false);
  std::uint32_t ticks = ticks_since_midnight();
  if (ticks == last_ticks_read_) {
    pc_.idle_poll(IdleKind::tick_poll);
    ticks = ticks_since_midnight();
  }
  if (ticks < last_ticks_read_) midnight_passed_ = true;
  last_ticks_read_ = ticks;
  regs.cx = static_cast<std::uint16_t>(ticks >> 16);
  regs.dx = static_cast<std::uint16_t>(ticks & 0xFFFF);
  // AL: the midnight flag, cleared by the read; AH stays 0.
  regs.ax = midnight_passed_ ? 1 : 0;
  midnight_passed_ = false;
  return flags_word(false);
}

}  // namespace vellomar::machine
