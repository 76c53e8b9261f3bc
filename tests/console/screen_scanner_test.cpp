/*
 * Feeds a ScreenScanner terminal output byte by byte and checks how it cuts the stream into text,
 * whole sequences, parts of long or cut strings, and counts of dropped bytes. The table tests go
 * through scan, which writes the pieces as one marked string, with control strings either dropped
 * or passed. The last test feeds random input and sends what passed through a second scanner. The
 * pieces of a feed are read before the next byte goes in, and bytes that belong to no piece yet
 * are still held by the scanner.
 */
#include "console/screen_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace vellomar::host {
namespace {

using Kind = ScreenScanner::Kind;

// Controls as ^X, so that a case reads as what it is.
std::string visible(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = bytes[i];
    // Adding 0x40 gives the usual caret letter: ESC, 0x1B, becomes ^[ and 0x0A becomes ^J. DEL and
    // high bytes stay raw, and the expected strings below hold them so.
    if (b < 0x20) {
      out += '^';
      out += static_cast<char>(b + 0x40);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// The pieces of `bytes`: text as it is, <a whole sequence>, {a part},
// (the number of bytes dropped).
std::string scan(const std::string& bytes, bool pass_strings = false) {
  ScreenScanner scanner(pass_strings);
  std::string out;
  for (char c : bytes) {
    // A byte can give no piece while a sequence is still open, or more than one: a CAN inside a
    // string gives the dropped count and then itself as text.
    const std::size_t n = scanner.feed(static_cast<std::uint8_t>(c));
    for (std::size_t i = 0; i < n; ++i) {
      const ScreenScanner::Piece& p = scanner.piece(i);
      switch (p.kind) {
        case Kind::text: out += visible(p.bytes, p.size); break;
        case Kind::sequence: out += "<" + visible(p.bytes, p.size) + ">"; break;
        case Kind::part: out += "{" + visible(p.bytes, p.size) + "}"; break;
        case Kind::dropped:
          // A dropped piece has a size but no bytes, so readers must look at the kind before they
          // use the pointer.
          EXPECT_EQ(p.bytes, nullptr);
          out += "(" + std::to_string(p.size) + ")";
          break;
      }
    }
  }
  return out;
}

struct Case {
  const char* what;
  std::string bytes;
  std::string pieces;
};

// The counts cover introducer and end: ESC ]0; is 4 bytes, title 5 and BEL 1, hence (10). An ESC
// that starts a new sequence is not counted with the string it ends. A lone ESC before another is
// dropped because, if it passed, the terminal would join it to whatever text came after the next
// string.
TEST(ScreenScanner, TextAndSequencesPassStringsAreDropped) {
  const Case cases[] = {
      {"text and controls", "ab\r\n\x07\x08\t", "ab^M^J^G^H^I"},
      {"colours around text", "a\x1b[1;31mb\x1b[0m", "a<^[[1;31m>b<^[[0m>"},
      {"escape sequences", "\x1b" "7\x1b(B\x1b=\x1b>\x1b" "c", "<^[7><^[(B><^[=><^[>><^[c>"},
      {"private CSI, intermediates", "\x1b[?1049h\x1b[2 q\x1b[!p", "<^[[?1049h><^[[2 q><^[[!p>"},
      {"a title set, ended by BEL", "x\x1b]0;title\x07y", "x(10)y"},
      {"an OSC 52 query, ended by ST", "\x1b]52;c;?\x1b\\z", "(10)z"},
      {"DCS (DECRQSS)", "\x1bP$qm\x1b\\z", "(7)z"},
      {"APC, PM, SOS", "\x1b_a\x1b\\\x1b^b\x1b\\\x1bXc\x1b\\z", "(5)(5)(5)z"},
      {"BEL ends an OSC only", "\x1bPa\x07" "b\x1b\\c", "(7)c"},
      {"high bytes inside a string", "\x1b]2;\xc4\xb3\x07", "(7)"},
      {"an ESC that starts a CSI ends a string", "\x1b]0;t\x1b[1mX", "(5)<^[[1m>X"},
      {"an ESC ending a string, then ESC", "\x1b]0;t\x1b\x1b[m", "(5)(1)<^[[m>"},
      {"CAN cuts a string and acts", "\x1b]0;t\x18X", "(5)^XX"},
      {"SUB cuts a DCS and acts", "\x1bPq#\x1aX", "(4)^ZX"},
      {"a CSI cut by a high byte", "\x1b[\xc4", "(2)\xc4"},
      {"a CSI cut by CAN", "\x1b[1\x18", "(3)^X"},
      {"ESC ESC", "\x1b\x1b[A", "(1)<^[[A>"},
      {"a cut ESC cannot join what follows a string", "\x1b\x1b]0;x\x07]0;y\x07", "(1)(6)]0;y^G"},
      {"an ESC cut by a high byte", "\x1b\xdd" "0;y\x07", "(1)\xdd" "0;y^G"},
      {"controls inside a sequence act at once", "\x1b[1\n2m\x1b\r7", "^J<^[[12m>^M<^[7>"},
      {"DEL inside a CSI stays in it", "\x1b[1\x7fm", "<^[[1\x7fm>"},
      {"after an intermediate ] is a final", "\x1b#]x", "<^[#]>x"},
      {"8-bit forms are characters", "\x9d" "0;t\x07\x9b" "1m", "\x9d" "0;t^G\x9b" "1m"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.bytes), c.pieces) << c.what;
}

// A passed string keeps its BEL or ST and counts as a whole sequence. One cut short has no end of
// its own, so it comes out as a part.
TEST(ScreenScanner, PassedStringsAreSequences) {
  const Case cases[] = {
      {"a title set", "x\x1b]0;title\x07y", "x<^[]0;title^G>y"},
      {"ended by ST", "\x1b]52;c;?\x1b\\", "<^[]52;c;?^[\\>"},
      {"DCS", "\x1bP$qm\x1b\\", "<^[P$qm^[\\>"},
      {"ended by another sequence", "\x1b]0;t\x1b[m", "{^[]0;t}<^[[m>"},
      {"cut by CAN", "\x1b_a\x18z", "{^[_a}^Xz"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.bytes, true), c.pieces) << c.what;
}

TEST(ScreenScanner, LongSequencesAreDroppedLongPassedStringsGoInParts) {
  const std::string params(ScreenScanner::kHeld, '1');
  // The 3 are ESC, "[" and "m". The z proves that the scanner still found the end of a sequence
  // too long to hold.
  EXPECT_EQ(scan("\x1b[" + params + "mz"), "(" + std::to_string(params.size() + 3) + ")z");
  const std::string title(2 * ScreenScanner::kHeld, 't');
  EXPECT_EQ(scan("\x1b]0;" + title + "\x07z"), "(" + std::to_string(title.size() + 5) + ")z");
  const std::string passed = scan("\x1b]0;" + title + "\x07z", true);
  // The first part is ESC ]0; and kHeld - 4 letters, which makes kHeld bytes. The second is kHeld
  // letters. Of the 2 * kHeld letters 4 are then left, and they go out with the BEL.
  EXPECT_EQ(passed, "{^[]0;" + title.substr(0, ScreenScanner::kHeld - 4) + "}{" +
                        title.substr(ScreenScanner::kHeld - 4, ScreenScanner::kHeld) + "}{" +
                        title.substr(2 * ScreenScanner::kHeld - 4) + "^G}z");
}

// Whatever comes, each byte is in one piece, and what passes holds no
// string and no unfinished sequence: scanned again, it comes out the same,
// nothing dropped: it leaves the terminal at text.
TEST(ScreenScanner, WhatPassesIsWholeWhateverComes) {
  // The fixed seed gives the same inputs on every run, so a round number in a failure message can
  // be found again.
  std::mt19937 random(27);
  // ESC, the introducers and the ends, often enough to meet one another.
  const std::string alphabet = "\x1b\x1b\x1b[]P_^X\\\x07\x18\x1a;0a\n\xc4\x9d\x7f #";
  for (int round = 0; round < 200; ++round) {
    std::string input;
    for (int i = 0; i < 300; ++i) input += alphabet[random() % alphabet.size()];
    if (round % 10 == 0) input.insert(input.size() / 2, std::string(600, 'q'));  // long ones
    for (bool pass : {false, true}) {
      ScreenScanner scanner(pass);
      std::string shown;
      std::size_t accounted = 0;
      for (char c : input) {
        const std::size_t n = scanner.feed(static_cast<std::uint8_t>(c));
        ASSERT_LE(n, ScreenScanner::kMaxPieces);
        for (std::size_t i = 0; i < n; ++i) {
          const ScreenScanner::Piece& p = scanner.piece(i);
          // This has to be an ASSERT, as the check of the first byte below needs a piece that is
          // not empty.
          ASSERT_GT(p.size, 0u);
          accounted += p.size;
          if (p.kind == Kind::text) {
            EXPECT_NE(p.bytes[0], 0x1B);
          }
          if (p.kind == Kind::part) {
            EXPECT_TRUE(pass);
          }
          if (p.kind != Kind::dropped) shown.append(reinterpret_cast<const char*>(p.bytes), p.size);
        }
      }
      // Bytes not accounted for are still held.
      ASSERT_LE(accounted, input.size());
      // Works both ways: idle with bytes missing would mean a loss, and not idle with every byte
      // accounted for would mean a false hold.
      EXPECT_EQ(accounted == input.size(), scanner.idle());
      // Passed strings may be cut short, so the rule that nothing is left open holds just for the
      // mode that drops them.
      if (pass) continue;
      ScreenScanner again;
      std::string shown_again;
      for (char c : shown) {
        const std::size_t n = again.feed(static_cast<std::uint8_t>(c));
        for (std::size_t i = 0; i < n; ++i) {
          const ScreenScanner::Piece& p = again.piece(i);
          // Stops before the append below, which would otherwise be given the null pointer of a
          // dropped piece.
          ASSERT_NE(p.kind, Kind::dropped) << "round " << round;
          shown_again.append(reinterpret_cast<const char*>(p.bytes), p.size);
        }
      }
      EXPECT_TRUE(again.idle()) << "round " << round;
      EXPECT_EQ(shown_again, shown) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vellomar::host
