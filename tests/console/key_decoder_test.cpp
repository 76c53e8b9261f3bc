/*
 * Feeds a KeyDecoder the bytes terminals send and compares the key words that come out: a scan
 * code or 0 in the high byte, a character or 0 in the low one. The table tests go through check,
 * which sends a case's bytes once in one go and then in reads of various sizes. The tests of
 * timing, modifiers and unfinished input drive a decoder themselves. In all of them bytes go in
 * with feed, and a prefix that could still grow is held until more bytes, expire or settle decide
 * it; then the keys are taken in order.
 */
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellomar::host {
namespace {

using machine::kMillisecond;
using machine::Time;

// An empty keys list means that the bytes must type nothing. The bytes are a std::string so that a
// case can hold a NUL, as Ctrl-@ does.
struct Case {
  const char* what;
  std::string bytes;
  std::vector<int> keys;
};

// Everything `bytes` gives when it all arrives at once and is then left
// alone long enough for any lone Esc to be decided.
std::vector<int> decode(const std::string& bytes, Time at = 0) {
  // A new decoder for each call, so no held prefix or untaken key leaks from one case into the
  // next.
  KeyDecoder decoder;
  std::vector<int> keys;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xE2 is negative; the cast brings it back to 226 before
    // it reaches the decoder.
    decoder.feed(static_cast<std::uint8_t>(c), at);
    while (decoder.has_key()) keys.push_back(decoder.take_key());
  }
  // Exactly the timeout is enough: LoneEscIsDecidedByTime pins the decision to the deadline
  // itself, not to a moment after it.
  decoder.expire(at + KeyDecoder::kSequenceTimeout);
  while (decoder.has_key()) keys.push_back(decoder.take_key());
  return keys;
}

// The same bytes split into reads of `piece` bytes, 1 ms apart.
std::vector<int> decode_split(const std::string& bytes, std::size_t piece) {
  KeyDecoder decoder;
  std::vector<int> keys;
  Time t = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The clock moves at the first byte of each read, so five bytes with a piece of 2 arrive at 1,
    // 1, 2, 2 and 3 ms. A piece of 0 would divide by zero; check starts at 1.
    if (i % piece == 0) t += kMillisecond;
    decoder.feed(static_cast<std::uint8_t>(bytes[i]), t);
    // Expiring at the time of the byte just fed must decide nothing that is still open. If it did,
    // an ESC at the end of one read would become an Esc key before its "[A" came in the next.
    decoder.expire(t);
    while (decoder.has_key()) keys.push_back(decoder.take_key());
  }
  // The wait is counted from t, the time of the last read, because the input took longer to arrive
  // than in decode.
  decoder.expire(t + KeyDecoder::kSequenceTimeout);
  while (decoder.has_key()) keys.push_back(decoder.take_key());
  return keys;
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
    // "\x1b[A" is tried in reads of 1 and 2 bytes; a read of 3 would repeat the decode line above.
    // A one-byte case has no split, so the loop does not run.
    for (std::size_t piece = 1; piece < c.bytes.size(); ++piece)
      EXPECT_EQ(decode_split(c.bytes, piece), c.keys) << c.what << " in reads of " << piece;
  }
}

// Shift changes the low byte but not the scan code: a and A are both 0x1E, with 0x61 and 0x41
// below it. DEL and ^H must give the same Backspace word, as terminals differ in which they send.
TEST(KeyDecoder, PlainKeysCarryTheirUsLayoutScanCodes) {
  check({
      {"a", "a", {0x1E61}},
      {"A", "A", {0x1E41}},
      {"z", "z", {0x2C7A}},
      {"1", "1", {0x0231}},
      {"!", "!", {0x0221}},
      {"0", "0", {0x0B30}},
      {"space", " ", {0x3920}},
      {"~", "~", {0x297E}},
      {"/", "/", {0x352F}},
      {"two keys", "ab", {0x1E61, 0x3062}},
      {"Enter", "\r", {0x1C0D}},
      {"Backspace as DEL", "\x7f", {0x0E08}},
      {"Backspace as ^H", "\x08", {0x0E08}},
      {"Tab", "\t", {0x0F09}},
  });
}

// The low byte is the control byte itself and the high byte the scan code of the key, so 0x03
// gives 0x2E03. A newline is Ctrl-J here, not Enter, which is \r. Ctrl-@ needs the counted
// constructor, since a string made from "\0" would be empty.
TEST(KeyDecoder, CtrlLettersAndControlBytes) {
  check({
      {"Ctrl-A", "\x01", {0x1E01}},
      {"Ctrl-C", "\x03", {0x2E03}},
      {"Ctrl-Q", "\x11", {0x1011}},
      {"Ctrl-S", "\x13", {0x1F13}},
      {"Ctrl-Z", "\x1a", {0x2C1A}},
      {"Ctrl-J", "\n", {0x240A}},
      {"Ctrl-@", std::string(1, '\0'), {0x0300}},
      {"Ctrl-\\", "\x1c", {0x2B1C}},
      {"Ctrl-]", "\x1d", {0x1B1D}},
      {"Ctrl-^", "\x1e", {0x071E}},
      {"Ctrl-_", "\x1f", {0x0C1F}},
  });
}

// The modifier parameter is 1 plus a sum of Shift 1, Alt 2, Ctrl 4 and Meta 8: 6 is Shift and
// Ctrl, and 9 is Meta, taken as Alt. Where Ctrl and Shift meet, the Ctrl word wins. The
// modifyOtherKeys form puts the character code third and the CSI u form puts it first, so 27;5;97
// is Ctrl+a and 104;3 is Alt+h.
TEST(KeyDecoder, Xterm) {
  check({
      {"Up", "\x1b[A", {0x4800}},
      {"Down", "\x1b[B", {0x5000}},
      {"Right", "\x1b[C", {0x4D00}},
      {"Left", "\x1b[D", {0x4B00}},
      {"Home", "\x1b[H", {0x4700}},
      {"End", "\x1b[F", {0x4F00}},
      {"Up, application mode", "\x1bOA", {0x4800}},
      {"Down, application mode", "\x1bOB", {0x5000}},
      {"Right, application mode", "\x1bOC", {0x4D00}},
      {"Left, application mode", "\x1bOD", {0x4B00}},
      {"Home, application mode", "\x1bOH", {0x4700}},
      {"End, application mode", "\x1bOF", {0x4F00}},
      {"Ins", "\x1b[2~", {0x5200}},
      {"Del", "\x1b[3~", {0x5300}},
      {"PgUp", "\x1b[5~", {0x4900}},
      {"PgDn", "\x1b[6~", {0x5100}},
      {"F1", "\x1bOP", {0x3B00}},
      {"F2", "\x1bOQ", {0x3C00}},
      {"F3", "\x1bOR", {0x3D00}},
      {"F4", "\x1bOS", {0x3E00}},
      {"F5", "\x1b[15~", {0x3F00}},
      {"F6", "\x1b[17~", {0x4000}},
      {"F7", "\x1b[18~", {0x4100}},
      {"F8", "\x1b[19~", {0x4200}},
      {"F9", "\x1b[20~", {0x4300}},
      {"F10", "\x1b[21~", {0x4400}},
      {"F11", "\x1b[23~", {0x8500}},
      {"F12", "\x1b[24~", {0x8600}},
      {"Shift+Tab", "\x1b[Z", {0x0F00}},
      {"Ctrl+Up", "\x1b[1;5A", {0x8D00}},
      {"Alt+Up", "\x1b[1;3A", {0x9800}},
      {"Shift+Up is Up", "\x1b[1;2A", {0x4800}},
      {"Ctrl+Shift+Left is Ctrl+Left", "\x1b[1;6D", {0x7300}},
      {"Ctrl+Home", "\x1b[1;5H", {0x7700}},
      {"Ctrl+PgUp", "\x1b[5;5~", {0x8400}},
      {"Alt+PgDn", "\x1b[6;3~", {0xA100}},
      {"Shift+F1", "\x1b[1;2P", {0x5400}},
      {"Ctrl+F5", "\x1b[15;5~", {0x6200}},
      {"Alt+F10", "\x1b[21;3~", {0x7100}},
      {"Ctrl+F12", "\x1b[24;5~", {0x8A00}},
      {"Meta (alwaysUseMods) as Alt", "\x1b[1;9A", {0x9800}},
      {"four parameters, one digit each", "\x1b[5;1;1;9~", {0x4900}},
      {"four parameters, the last of two digits", "\x1b[5;1;1;10~", {0x4900}},
      {"four parameters of several digits", "\x1b[15;1;100;1234~", {0x3F00}},
      {"modifyOtherKeys Ctrl+a", "\x1b[27;5;97~", {0x1E01}},
      {"modifyOtherKeys Alt+x", "\x1b[27;3;120~", {0x2D00}},
      {"CSI u Alt+h", "\x1b[104;3u", {0x2300}},
      {"CSI u Shift+a", "\x1b[97;2u", {0x1E41}},
      {"CSI u Ctrl+Enter", "\x1b[13;5u", {0x1C0A}},
      {"keypad Enter", "\x1bOM", {0x1C0D}},
      {"keypad 7", "\x1bOw", {0x4737}},
      {"keypad *", "\x1bOj", {0x372A}},
  });
}

// ESC and then a character is Alt with that key, and the low byte is 0, so x and X give the same
// word. "[" and "O" also open longer sequences, so as Alt keys they must wait for the timeout.
// Some literals are split because a hex escape takes in every hex digit that follows: "\x1bb"
// would be one escape, not ESC and b.
TEST(KeyDecoder, TmuxAndScreen) {
  check({
      {"Home", "\x1b[1~", {0x4700}},
      {"End", "\x1b[4~", {0x4F00}},
      {"Up", "\x1b[A", {0x4800}},
      {"Up after DECCKM", "\x1bOA", {0x4800}},
      {"F1", "\x1bOP", {0x3B00}},
      {"F5", "\x1b[15~", {0x3F00}},
      {"F12", "\x1b[24~", {0x8600}},
      {"Ctrl+Right", "\x1b[1;5C", {0x7400}},
      {"Alt-x", "\x1bx", {0x2D00}},
      {"Alt-h", "\x1bh", {0x2300}},
      {"Alt-b", "\x1b" "b", {0x3000}},
      {"Alt-e", "\x1b" "e", {0x1200}},
      {"Alt-s", "\x1bs", {0x1F00}},
      {"Alt-q", "\x1bq", {0x1000}},
      {"Alt-X (shifted)", "\x1bX", {0x2D00}},
      {"Alt-1", "\x1b" "1", {0x7800}},
      {"Alt-0", "\x1b" "0", {0x8100}},
      {"Alt--", "\x1b-", {0x8200}},
      {"Alt-=", "\x1b=", {0x8300}},
      {"Alt-!", "\x1b!", {0x7800}},
      {"Alt-[ decided by time", "\x1b[", {0x1A00}},
      {"Alt-O decided by time", "\x1bO", {0x1800}},
      {"Alt-;", "\x1b;", {0x2700}},
      {"Alt-Backspace", "\x1b\x7f", {0x0E00}},
      {"Alt-Enter", "\x1b\r", {0x1C00}},
      {"Alt-Ctrl-x", "\x1b\x18", {0x2D00}},
  });
}

// F1 to F5 have a second "[" before their letter. Taking that "[" as the end of the sequence would
// leave the letter to be typed as a key of its own.
TEST(KeyDecoder, LinuxConsole) {
  check({
      {"F1", "\x1b[[A", {0x3B00}},
      {"F2", "\x1b[[B", {0x3C00}},
      {"F3", "\x1b[[C", {0x3D00}},
      {"F4", "\x1b[[D", {0x3E00}},
      {"F5", "\x1b[[E", {0x3F00}},
      {"F6", "\x1b[17~", {0x4000}},
      {"Home", "\x1b[1~", {0x4700}},
      {"End", "\x1b[4~", {0x4F00}},
      {"Ins", "\x1b[2~", {0x5200}},
      {"Shift+Tab", "\x1b\t", {0x0F00}},
      {"Alt-x", "\x1bx", {0x2D00}},
  });
}

// Here the last byte carries the modifier: "$" is Shift, "^" is Ctrl and "@" is both. With arrows,
// a small letter means Shift after ESC [ but Ctrl after ESC O. Alt is one more ESC in front of the
// whole sequence.
TEST(KeyDecoder, Rxvt) {
  check({
      {"Home", "\x1b[7~", {0x4700}},
      {"End", "\x1b[8~", {0x4F00}},
      {"F1", "\x1b[11~", {0x3B00}},
      {"F4", "\x1b[14~", {0x3E00}},
      {"Shift+Up", "\x1b[a", {0x4800}},
      {"Ctrl+Up", "\x1bOa", {0x8D00}},
      {"Ctrl+Left", "\x1bOd", {0x7300}},
      {"Alt+Up", "\x1b\x1b[A", {0x9800}},
      {"Shift+Ins", "\x1b[2$", {0x5200}},
      {"Ctrl+PgUp", "\x1b[5^", {0x8400}},
      {"Ctrl+Shift+PgDn", "\x1b[6@", {0x7600}},
      {"Shift+F3", "\x1b[25~", {0x5600}},
      {"Shift+F10", "\x1b[34~", {0x5D00}},
  });
}

// A raw meta byte is the key's ASCII code plus 0x80: 0xF8 is x, 0x78, with the top bit set. 0xE2
// could also begin a three-byte UTF-8 character, so it is held until z shows that it does not;
// Alt-b must then come out before z.
TEST(KeyDecoder, EightBitMetaIsRawWhileUtf8CharactersStayCharacters) {
  check({
      {"Alt-x raw", "\xf8", {0x2D00}},
      {"Alt-h raw", "\xe8", {0x2300}},
      {"Alt-1 raw", "\xb1", {0x7800}},
      // The UTF-8 forms of the same code points are accented letters a user
      // types: they never become hot keys.
      {"o with stroke (no CP437 code)", "\xc3\xb8", {}},
      {"e grave", "\xc3\xa8", {0x008A}},
      {"a circumflex", "\xc3\xa2", {0x0083}},
      {"A ring", "\xc3\x85", {0x008F}},
      {"plus-minus", "\xc2\xb1", {0x00F1}},
      {"raw Alt-b then a letter", "\xe2z", {0x3000, 0x2C7A}},
  });
}

// These words have a high byte of 0 and the code page's code below it. A character outside the
// page gives no key at all, not a substitute. A raw 0xA3 is the pound sign and not Alt-#, unlike
// the raw 0xB1 above, which is Alt-1.
TEST(KeyDecoder, Utf8CharactersOfCodePage437GiveTheirCode) {
  check({
      {"light shade", "\xe2\x96\x91", {0x00B0}},
      {"box horizontal", "\xe2\x94\x80", {0x00C4}},
      {"full block", "\xe2\x96\x88", {0x00DB}},
      {"u umlaut", "\xc3\xbc", {0x0081}},
      {"pound", "\xc2\xa3", {0x009C}},
      {"sharp s", "\xc3\x9f", {0x00E1}},
      {"alpha", "\xce\xb1", {0x00E0}},
      {"euro: not in the code page", "\xe2\x82\xac", {}},
      {"emoji: not in the code page", "\xf0\x9f\x98\x80", {}},
      {"then a plain key", "\xe2\x96\x91x", {0x00B0, 0x2D78}},
      {"Latin-1 pound (8-bit terminal)", "\xa3", {0x009C}},
      {"Alt with a character beyond ASCII is dropped", "\x1b\xe2\x96\x91", {}},
  });
}

// Dropping has to go on to the final byte, or the tail of a sequence would be typed as text. That
// holds even for 60 digits: the b after the "~" must be the first key seen. An ESC or a control
// byte inside a sequence ends it and still counts for itself.
TEST(KeyDecoder, UnknownAndGarbageSequencesAreDroppedWhole) {
  check({
      {"device attributes report", "\x1b[?1;2c", {}},
      {"cursor position report", "\x1b[12;40R", {}},
      {"unknown tilde key", "\x1b[99~", {}},
      {"unknown final", "\x1b[1;5X", {}},
      {"SGR mouse report", "\x1b[<0;10;5M", {}},
      {"focus in", "\x1b[I", {}},
      {"intermediate byte", "\x1b[1 q", {}},
      {"unknown SS3", "\x1bOz", {}},
      {"unknown Linux-console key", "\x1b[[Z", {}},
      {"garbage and then a key", "\x1b[?1;2ca", {0x1E61}},
      {"five parameters", "\x1b[5;1;1;1;1~b", {0x3062}},
      {"five parameters, one of them empty", "\x1b[5;1;1;;1~b", {0x3062}},
      {"overlong parameters", "\x1b[" + std::string(60, '1') + "~b", {0x3062}},
      {"sequence cut by a new one", "\x1b[1\x1b[A", {0x4800}},
      {"sequence cut by a control byte", "\x1b[1\r", {0x1C0D}},
      {"lone continuation byte is not a meta key", "\x80", {}},
  });
}

// What the key word cannot tell comes beside it: the modifiers of a
// cursor, editing or function key, and the character typed with Alt.
TEST(KeyDecoder, DetailBesideTheKeyWord) {
  // The modifier bits sit above the key word in the order Shift, Alt, Ctrl, so one comparison
  // covers the word and its detail.
  constexpr int kShift = 1 << KeyDecoder::kModifierShift;
  constexpr int kAlt = 2 << KeyDecoder::kModifierShift;
  constexpr int kCtrl = 4 << KeyDecoder::kModifierShift;
  // The shift binds tighter than the "|", so this is the Alt bit joined with the character moved
  // to its own field. That field tells Alt+f from Alt+F, whose key words are both 0x2100.
  auto with_alt = [&](char c) { return kAlt | c << KeyDecoder::kAltCharacterShift; };
  const struct {
    const char* what;
    std::string bytes;
    int key;
  } cases[] = {
      {"Up", "\x1b[A", 0x4800},
      {"Shift+Up", "\x1b[1;2A", 0x4800 | kShift},
      {"Ctrl+Shift+Left", "\x1b[1;6D", 0x7300 | kShift | kCtrl},
      {"rxvt Shift+Up", "\x1b[a", 0x4800 | kShift},
      {"Ctrl+Delete", "\x1b[3;5~", 0x9300 | kCtrl},
      {"Shift+F5", "\x1b[15;2~", 0x5800 | kShift},
      {"Alt+f", "\x1b" "f", 0x2100 | with_alt('f')},
      {"Alt+F", "\x1b" "F", 0x2100 | with_alt('F')},
      {"Alt+.", "\x1b.", 0x3400 | with_alt('.')},
      {"8-bit meta z", "\xfa", 0x2C00 | with_alt('z')},
      {"a", "a", 0x1E61},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    for (char b : c.bytes) decoder.feed(static_cast<std::uint8_t>(b), 0);
    // Decides what is held without a clock, which is why feeding everything at time 0 is enough.
    decoder.settle();
    EXPECT_EQ(decoder.take_key_and_detail(), c.key) << c.what;
    // The answer is -1 once no key is left, so this also proves that the bytes gave a single key.
    EXPECT_EQ(decoder.take_key_and_detail(), -1) << c.what;
  }
}

// What a terminal answers of its own (the screen may have asked) types
// nothing: a title report would otherwise put a remote's words on its own
// command line. The key after each answer comes through.
TEST(KeyDecoder, TerminalAnswersTypeNothing) {
  // The key after an answer shows where the decoder thinks the answer ended: too late and the a is
  // lost, too early and part of the answer is typed. The UTF-8 titles hold the byte 0x9C inside
  // characters, where it must not count as the 8-bit terminator. The CAN that cuts an answer types
  // nothing itself.
  const int a = 0x1E61;
  check({
      {"title report", "\x1b]lecho INJECTED\x1b\\a", {a}},
      {"icon label report", "\x1b]Lecho\x1b\\a", {a}},
      {"clipboard answer, ended by BEL", "\x1b]52;c;ZWNobyBJTkpFQ1RFRA==\x07" "a", {a}},
      {"colour answer", "\x1b]11;rgb:0000/0000/0000\x1b\\a", {a}},
      {"DECRQSS answer", "\x1bP1$r0m\x1b\\a", {a}},
      {"version answer", "\x1bP>|xterm(390)\x1b\\a", {a}},
      {"APC, PM, SOS", "\x1b_x\x1b\\\x1b^x\x1b\\\x1bXx\x1b\\a", {a}},
      {"a title in UTF-8", "\x1b]l\xe2\x80\x9cquoted\xe2\x80\x9d\xc4\x9c\x1b\\a", {a}},
      {"8-bit title report", "\x9dlecho\x9c" "a", {a}},
      {"8-bit DCS answer", "\x90" "1$r0m\x9c" "a", {a}},
      {"8-bit device attributes", "\x9b?62;c" "a", {a}},
      {"8-bit forms in UTF-8", "\xc2\x9dlecho \xe2\x80\x9cx\xc2\x9c\xc2\x9b?62;c" "a", {a}},
      {"an answer cut by a key's sequence", "\x1b]lecho\x1b[A", {0x4800}},
      {"an answer cut by CAN", "\x1b]lecho\x18" "a", {a}},
      {"Alt-] decided by time", "\x1b]", {0x1B00}},
      {"Alt-P decided by time", "\x1bP", {0x1900}},
      {"Alt-_ decided by time", "\x1b_", {0x8200}},
  });
}

// An answer the terminal had not finished when the time ran out is dropped
// whole, not typed.
TEST(KeyDecoder, AnAnswerLeftUnfinishedIsDropped) {
  KeyDecoder decoder;
  for (char c : std::string("\x1b]lecho INJ")) decoder.feed(static_cast<std::uint8_t>(c), 0);
  decoder.expire(KeyDecoder::kSequenceTimeout);
  // Not even Alt-] may come out, though a bare "\x1b]" gives that key on timeout: the text after
  // it has made it an answer.
  EXPECT_FALSE(decoder.has_key());
  EXPECT_FALSE(decoder.undecided());
  // Comes at the very moment of the expiry and must be a key again, not more of the dropped title.
  decoder.feed('a', KeyDecoder::kSequenceTimeout);
  EXPECT_EQ(decoder.take_key(), 0x1E61);
}

TEST(KeyDecoder, LoneEscIsDecidedByTime) {
  KeyDecoder decoder;
  decoder.feed(0x1B, 100 * kMillisecond);
  EXPECT_EQ(decoder.deadline(), 100 * kMillisecond + KeyDecoder::kSequenceTimeout);
  // One tick before the deadline the ESC must still be held, since the rest of a sequence could
  // yet arrive.
  decoder.expire(100 * kMillisecond + KeyDecoder::kSequenceTimeout - 1);
  EXPECT_FALSE(decoder.has_key());
  EXPECT_TRUE(decoder.undecided());
  decoder.expire(100 * kMillisecond + KeyDecoder::kSequenceTimeout);
  EXPECT_EQ(decoder.take_key(), 0x011B);
  // With nothing held there is no time to wait for, so the deadline goes back to kNever.
  EXPECT_EQ(decoder.deadline(), machine::kNever);
  EXPECT_FALSE(decoder.undecided());

  // Esc, and later a key of its own.
  decoder.feed('x', 200 * kMillisecond);
  // The low byte is kept: had the decided ESC still been held, this would be Alt-x, 0x2D00.
  EXPECT_EQ(decoder.take_key(), 0x2D78);
}

// Two ESCs may also open rxvt's Alt+Up, "\x1b\x1b[A", so the first cannot be decided when the
// second comes. An x after them leaves the first as Esc and joins the second to make Alt-x.
TEST(KeyDecoder, EscPressedTwiceGivesTwoEscs) {
  EXPECT_EQ(decode("\x1b\x1b"), (std::vector<int>{0x011B, 0x011B}));
  EXPECT_EQ(decode("\x1b\x1bx"), (std::vector<int>{0x011B, 0x2D00}));
}

TEST(KeyDecoder, SettleDecidesAtOnce) {
  KeyDecoder decoder;
  decoder.feed(0x1B, 0);
  decoder.settle();
  EXPECT_EQ(decoder.take_key(), 0x011B);
  decoder.feed(0xE2, 0);  // an unfinished UTF-8 character: a raw meta byte
  decoder.settle();
  EXPECT_EQ(decoder.take_key(), 0x3000);
  // The one byte 0xE2 must give one key, with nothing left behind it.
  EXPECT_EQ(decoder.take_key(), -1);
}

TEST(KeyDecoder, LateRestOfASequenceIsNotTakenForIt) {
  // ESC decided as a lone Esc before "[A" came: Esc, then [ and A as keys.
  KeyDecoder decoder;
  std::vector<int> keys;
  decoder.feed(0x1B, 0);
  decoder.expire(KeyDecoder::kSequenceTimeout);
  for (char c : std::string("[A")) decoder.feed(static_cast<std::uint8_t>(c), KeyDecoder::kSequenceTimeout);
  while (decoder.has_key()) keys.push_back(decoder.take_key());
  // Had the decided ESC been remembered, this would end in Up, 0x4800, or in Alt-[, 0x1A00, and an
  // A.
  EXPECT_EQ(keys, (std::vector<int>{0x011B, 0x1A5B, 0x1E41}));
}

}  // namespace
}  // namespace vellomar::host
