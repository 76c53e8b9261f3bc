// The program's screen output taken apart as an ANSI console takes it, on
// its way to the user's terminal.
//
// Text: characters and the controls that act on their own (BEL, BS, CR,
// LF ...). Escape sequences: ESC and its final byte (ESC 7, ESC ( B), CSI
// sequences (ESC [ ... m); they pass to the terminal as they are. Terminal
// strings: OSC (ESC ], ended by BEL or ST), DCS (ESC P), APC (ESC _), PM
// (ESC ^) and SOS (ESC X), each ended by ST (ESC \). A console has no use
// for them, and on today's terminals they set the window title, write the
// clipboard or ask the terminal to answer as if typed (the answer would go
// to the line): they are dropped, unless the scanner is made to pass them.
// A string also ends at CAN, SUB or an ESC that starts something else, as
// in a VT terminal's parser. The 8-bit forms (0x9B, 0x9D ...) are text: on
// the PC's screen they are characters of code page 437.
//
// Fed one byte at a time. Each byte ends up in exactly one piece, in the
// order of the bytes, but for the controls inside a sequence: they act at
// once, as in a terminal's parser, and come out before it. A sequence is
// held until its final byte (ESC alone until the next byte says what it
// starts) and handed out whole, so what reaches the terminal leaves it
// where the scanner is: at text, or inside a passed string. A sequence cut
// short by a byte that cannot go on with it (ESC, CAN, SUB, a byte >=
// 0x80) is dropped, as a terminal forgets it, so that it cannot join with
// what follows; so is an escape or CSI sequence longer than kHeld. A passed
// string longer than kHeld goes out in parts. Held bytes the output ends
// with stay held.
//
// No allocation, no locks, no system calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellomar::host {

class ScreenScanner {
 public:
  // The longest sequence handed out whole.
  static constexpr std::size_t kHeld = 256;

  enum class Kind : std::uint8_t {
    text,      // one byte of text
    sequence,  // a whole escape sequence (a passed string too): pass it as it is
    part,      // bytes of a passed string that is not whole here: pass them as they are
    dropped,   // bytes that go nowhere: a string, a sequence cut short (bytes is nullptr)
  };
  struct Piece {
    Kind kind = Kind::text;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
  };

  // With `pass_strings`, OSC, DCS, APC, PM and SOS strings are sequences
  // like any other.
  explicit ScreenScanner(bool pass_strings = false) : pass_strings_(pass_strings) {}

  // Takes one byte; returns how many pieces it completed (at most
  // kMaxPieces), read with piece(0) ... until the next feed().
  std::size_t feed(std::uint8_t byte);
  static constexpr std::size_t kMaxPieces = 3;
  const Piece& piece(std::size_t i) const { return pieces_[i]; }

  // No sequence or string is under way: the next byte starts afresh.
  bool idle() const { return state_ == State::ground; }

 private:
  enum class State : std::uint8_t {
    ground,
    escape,         // after ESC (and any intermediate bytes)
    csi,            // after ESC [
    string,         // inside OSC, DCS, APC, PM or SOS
    string_escape,  // an ESC inside a string: ST, or the start of something else
  };

  void begin_escape();
  // Drops the sequence under way if `byte` cannot go on with it; true then.
  bool cut_sequence(std::uint8_t byte);
  void escape(std::uint8_t byte);
  void csi(std::uint8_t byte);
  void string(std::uint8_t byte);
  void string_escape(std::uint8_t byte);
  // A byte of the sequence under way: held, or counted when it is dropped.
  void take(std::uint8_t byte);
  // The sequence ends: handed out (a cut or split string as a part), or
  // dropped.
  void end_sequence(bool whole);
  void drop_held();
  void release(Kind kind);
  void text(std::uint8_t byte);
  void add(Kind kind, const std::uint8_t* bytes, std::size_t size);

  bool pass_strings_;
  State state_ = State::ground;
  bool intermediate_ = false;  // an escape sequence had a byte 0x20-0x2F
  bool osc_ = false;           // the string is an OSC: BEL ends it too
  bool split_ = false;         // the passed string went out in parts already
  bool dropping_ = false;      // the sequence under way is dropped: counted, not held
  std::size_t dropped_bytes_ = 0;

  // Held bytes, in turn in one of three buffers: one feed hands out at most
  // two pieces of held bytes, which stay readable while the next sequence
  // is held in the third.
  std::array<std::array<std::uint8_t, kHeld>, 3> held_{};
  std::size_t held_in_ = 0;
  std::size_t held_size_ = 0;

  std::array<Piece, kMaxPieces> pieces_{};
  std::size_t piece_count_ = 0;
  std::uint8_t text_ = 0;
};

}  // namespace vellomar::host
