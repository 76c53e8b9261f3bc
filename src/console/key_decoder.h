// Keyboard bytes from a host terminal to PC key words.
//
// A terminal sends a key as one byte (a character, a control byte, 0x7F for
// Backspace), as an escape sequence (cursor and function keys; Alt+key as
// ESC and the key), as 8-bit meta (0x80 | char, raw or UTF-8 encoded) or as
// a UTF-8 character. The decoder is fed one byte at a time with the time it
// came and gives BIOS key words: scan code << 8 | character code, with the
// codes a PC keyboard gives for the same key (US layout). Only time tells a
// lone Esc from the start of a sequence: undecided input has a deadline.
//
// What the terminal sends of its own, answering what the screen showed
// (cursor reports, device attributes in CSI; a title report, colours, the
// clipboard in OSC; DCS answers), is no key: it is dropped whole, in its
// 7-bit and its 8-bit forms (0x9B CSI, 0x9D OSC, 0x90 DCS, ended by 0x9C),
// raw or in UTF-8, so that nothing of it is typed to the line. ESC and a
// string's introducer (] P _ ^ X) with nothing after it in time is Alt and
// that key, as before.
//
// No allocation, no locks, no system calls: the keyboard is read on the
// machine's service path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/time.h"

namespace vellomar::host {

class KeyDecoder {
 public:
  // How long a lone ESC (or an unfinished sequence or UTF-8 character) waits
  // for its next byte. Terminals write a sequence in one go, so the rest is
  // in the same read or follows at once.
  static constexpr machine::Time kSequenceTimeout = 50 * machine::kMillisecond;

  // One byte of input that arrived at `now`. At most kMaxKeysPerByte keys
  // become ready through it.
  void feed(std::uint8_t byte, machine::Time now);
  static constexpr std::size_t kMaxKeysPerByte = 5;

  // Decides undecided input whose deadline has passed.
  void expire(machine::Time now);
  // Decides undecided input now, as if its deadline had passed.
  void settle();

  // When undecided input is to be decided; kNever if there is none.
  machine::Time deadline() const;
  // Whether some input is neither decoded nor dropped yet.
  bool undecided() const { return state_ != State::ground; }

  bool has_key() const { return count_ > 0; }
  // The next decoded key word, or -1 when none is ready.
  int take_key() {
    const int key = take_key_and_detail();
    return key < 0 ? key : key & 0xFFFF;
  }
  // The same, with what the key word cannot tell above its 16 bits: the
  // modifiers a cursor, editing or function key came with (kModifierMask,
  // xterm's bits: Shift 1, Alt 2, Ctrl 4, Meta 8), and the character typed
  // with Alt (kAltCharacterMask: Alt-F and Alt-f have one key word).
  int take_key_and_detail();
  static constexpr int kModifierShift = 16;
  static constexpr int kModifierMask = 0xF << kModifierShift;
  static constexpr int kAltCharacterShift = 24;
  static constexpr int kAltCharacterMask = 0x7F << kAltCharacterShift;
  // Room for decoded keys; feed only while room() >= kMaxKeysPerByte.
  std::size_t room() const { return kQueueSize - count_; }

 private:
  enum class State { ground, escape, escape_escape, csi, ss3, utf8, string, string_escape };

  void ground(std::uint8_t byte);
  void escape(std::uint8_t byte);
  void escape_escape(std::uint8_t byte);
  void sequence(std::uint8_t byte);
  void utf8(std::uint8_t byte);
  void string(std::uint8_t byte);
  void string_escape(std::uint8_t byte);
  void start_string(std::uint8_t introducer);
  // A C1 control (0x80-0x9F, raw or from UTF-8): a CSI or a string begins,
  // or nothing (no key has such a character).
  void c1_control(char32_t c);
  void finish_csi(std::uint8_t final_byte);
  void finish_ss3(std::uint8_t final_byte);
  void start_sequence(State state);
  void abandon_utf8();
  void code_point(char32_t c, bool alt, bool raw_byte = true);
  void push(int key, int detail = 0);
  int modifiers() const;

  static constexpr std::size_t kQueueSize = 16;
  static constexpr std::size_t kMaxParams = 4;
  static constexpr std::size_t kMaxSequenceBytes = 32;

  State state_ = State::ground;
  machine::Time since_ = 0;  // arrival of the last byte of undecided input
  bool alt_ = false;         // an ESC before the sequence or character

  // Sequence being read (after ESC [ or ESC O).
  std::array<int, kMaxParams> params_{};
  std::size_t param_count_ = 0;
  std::size_t sequence_bytes_ = 0;
  bool have_digit_ = false;
  bool in_sub_param_ = false;
  bool private_marker_ = false;
  bool intermediate_ = false;
  bool ss3_ = false;             // ESC O rather than ESC [
  bool linux_function_ = false;  // ESC [ [ x: the Linux console's F1-F5
  bool malformed_ = false;

  // String being dropped (OSC, DCS, APC, PM, SOS): its introducer after
  // ESC (0 for an 8-bit one), whether anything came after it, and the
  // UTF-8 continuation bytes still due (0x9C among them is no ST).
  std::uint8_t string_introducer_ = 0;
  bool string_content_ = false;
  std::uint8_t string_lead_ = 0;
  std::size_t string_continuations_ = 0;

  // UTF-8 character being read.
  std::array<std::uint8_t, 4> utf8_bytes_{};
  std::size_t utf8_have_ = 0;
  std::size_t utf8_need_ = 0;

  std::array<int, kQueueSize> queue_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vellomar::host
