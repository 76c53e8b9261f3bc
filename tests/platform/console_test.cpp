#include "platform/console.h"

#include <climits>
#include <string>
#include <vector>

#include "platform/platform_fixture.h"

namespace vellomar {
namespace {

using machine::kMillisecond;
using machine::kSecond;
using Console = PlatformTest;

TEST(TextUtilities, ParseInt) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"  +12", 12},    {"+ +7", 7},     {"-5", -5},         {"+-5", -5},        {"- 5", 0},
      {"--5", 0},       {"12abc", 12},   {"abc", 0},         {"", 0},            {"\t+ \t+42", 42},
      {"007", 7},       {"9600", 9600},  {" 1 2", 1},        {"-0", 0},          {"+", 0},
      {"2147483647", INT32_MAX},         {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MIN},         // wraps
      {"4294967297", 1},                 // wraps
  };
  for (const Case& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << "'" << c.text << "'";
  // The terminal keeps the low 16 bits, read as signed: a large buffer
  // length turns negative.
  EXPECT_EQ(static_cast<std::int16_t>(parse_int("40000")), -25536);
  EXPECT_EQ(static_cast<std::int16_t>(parse_int("65536")), 0);
}

TEST(TextUtilities, ToLower) {
  struct Case {
    std::int16_t in, out;
  } cases[] = {{'A', 'a'}, {'Y', 'y'}, {'Z', 'z'}, {'y', 'y'}, {'7', '7'}, {-1, -1},
               {'@', '@'}, {'[', '['}, {0, 0},     {0xC0, 0xC0}, {0x141, 0x141}};
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextUtilities, LengthOf) {
  EXPECT_EQ(length_of(""), 0);
  EXPECT_EQ(length_of("abc"), 3);
  EXPECT_EQ(length_of("ab\0cd"), 2);
  EXPECT_EQ(length_of(std::string(127, 'x').c_str()), 127);
}

TEST_F(Console, PutcWritesLfAsCrLfAndEverythingElseAsIs) {
  run([] {
    con_putc('\n');
    con_putc('\r');
    con_putc(7);
    con_putc(8);
    con_putc(0x1B);
    con_putc(0xB0);
    con_putc(0x141);  // the low byte counts
    con_puts("ab\n");
    con_puts("");
  });
  EXPECT_EQ(console.screen, "\r\n\r\x07\x08\x1b\xb0" "Aab\r\n");
}

TEST_F(Console, Printf) {
  run([] {
    con_printf("\nThe buffer high water mark reached %d of a buffer length of %d", 12, 1024);
    con_printf("|%d|%d|%d|", -5, -32768, 32767);
    con_printf("|%u|%u|%u|", 0, 65535, -1);
    con_printf("|%d|", 70000);  // only 16 bits are passed
    con_printf("|100%|%x|%%|%");
  });
  EXPECT_EQ(console.screen,
            "\r\nThe buffer high water mark reached 12 of a buffer length of 1024"
            "|-5|-32768|32767||0|65535|65535||4464||100%|%x|%%|%");
}

TEST_F(Console, GetsOnRedirectedInput) {
  console.console_input = false;
  console.redirected = "a\rb\n\nabc\x1a" "def\n" + std::string(200, 'L') + "\nlast";
  struct Line {
    bool null;
    std::string text;
  };
  std::vector<Line> got;
  run([&] {
    for (int i = 0; i < 8; ++i) {
      char buffer[128];
      buffer[0] = 'x';
      char* result = con_gets(buffer, 128);
      got.push_back({result == nullptr, buffer});
      if (result != nullptr) {
        EXPECT_EQ(result, buffer);
      }
    }
  });
  const std::vector<std::pair<bool, std::string>> expected = {
      {false, "ab"},                       // CR dropped, LF ends
      {false, ""},                         // an empty line is an empty text
      {false, "abc"},                      // Ctrl-Z ends the line
      {false, "def"},                      // and the rest goes on
      {false, std::string(127, 'L')},      // the rest of a long line is discarded
      {false, "last"},                     // the end of input ends the last line
      {true, ""},                          // then null and the empty text
      {true, ""},
  };
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].null, expected[i].first) << i;
    EXPECT_EQ(got[i].text, expected[i].second) << i;
  }
  EXPECT_TRUE(console.mode_changes.empty()) << "redirected input never uses line mode";
}

TEST_F(Console, GetsSmallCapacities) {
  console.console_input = false;
  console.redirected = "abc\nxyz\n";
  std::string first, second;
  bool first_null = false;
  run([&] {
    char buffer[4] = {'?', '?', '?', '?'};
    first_null = con_gets(buffer, 1) == nullptr;  // room for the terminator only
    first = buffer;
    con_gets(buffer, 3);
    second = buffer;
  });
  EXPECT_FALSE(first_null) << "the line ended: an empty text, not the end of input";
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "xy");
}

TEST_F(Console, GetsAtTheConsoleTellsTheConsoleWhileALineIsRead) {
  console.type_line(10 * kMillisecond, "abc\r");
  std::string got;
  run([&] {
    char buffer[128];
    con_gets(buffer, 128);
    got = buffer;
  });
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(console.mode_changes, (std::vector<std::string>{"line", "keys"}));
  EXPECT_FALSE(console.in_line_mode);
}

TEST_F(Console, GetsAtTheConsoleTakesKeysTypedAheadFirst) {
  keyboard.type(0, "ab\x7f" "c");  // a, b, Backspace, c: typed while keys were polled
  console.type_line(10 * kMillisecond, "de\r");
  std::string got;
  run([&] {
    char buffer[128];
    con_gets(buffer, 128);
    got = buffer;
  });
  EXPECT_EQ(got, "acde");
  EXPECT_EQ(console.screen, "ab\b \bcde\r") << "the keys typed ahead are echoed as the rest of the line";
}

TEST_F(Console, GetsAtTheConsoleWhenEnterWasTypedAhead) {
  keyboard.type(0, "yes\rno\r");
  std::vector<std::string> got;
  run([&] {
    char buffer[128];
    con_gets(buffer, 128);
    got.push_back(buffer);
    con_gets(buffer, 128);
    got.push_back(buffer);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"yes", "no"}));
  EXPECT_TRUE(console.mode_changes.empty()) << "whole lines typed ahead need no line mode";
  EXPECT_EQ(console.screen, "yes\rno\r");
}

TEST_F(Console, GetsAtTheConsoleEndOfInput) {
  console.type_line(0, "");  // Ctrl-D
  bool null = false;
  std::string text = "x";
  run([&] {
    char buffer[128] = "junk";
    null = con_gets(buffer, 128) == nullptr;
    text = buffer;
  });
  EXPECT_TRUE(null);
  EXPECT_EQ(text, "");
}

TEST_F(Console, GetsAtTheConsoleKeepsAtMost127Characters) {
  console.type_line(0, std::string(300, 'k') + "\r");
  console.type_line(0, "next\r");
  std::vector<std::string> got;
  run([&] {
    char buffer[128];
    con_gets(buffer, 128);
    got.push_back(buffer);
    con_gets(buffer, 128);
    got.push_back(buffer);
  });
  EXPECT_EQ(got, (std::vector<std::string>{std::string(127, 'k'), "next"}));
}

// The DOS's line input edits on keys as the PC's did. Each piece is typed
// on its own (a lone Esc is told from Alt by the pause after it).
struct LineEditCase {
  const char* name;
  std::vector<std::string> typed;
  std::vector<std::string> lines;  // what con_gets gives, line by line
  std::string echo;                // what the screen shows
};

void PrintTo(const LineEditCase& c, std::ostream* os) { *os << c.name; }

class LineEditing : public PlatformTest, public ::testing::WithParamInterface<LineEditCase> {};

TEST_P(LineEditing, EditsAndEchoesAsThePcsLineInput) {
  const LineEditCase& c = GetParam();
  for (const std::string& piece : c.typed) keyboard.type(0, piece);
  std::vector<std::string> got;
  run([&] {
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      char buffer[128];
      got.push_back(con_gets(buffer, 128) == nullptr ? "<null>" : buffer);
    }
  });
  EXPECT_EQ(got, c.lines);
  EXPECT_EQ(console.screen, c.echo);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LineEditing,
    ::testing::Values(
        LineEditCase{"EscDropsTheLine", {"junk\x1b", "cap.txt\r"}, {"cap.txt"}, "junk\\\r\ncap.txt\r"},
        LineEditCase{"LeftAndBackspaceErase", {"abcx\x1b[D\x7f" "d\r"}, {"abd"}, "abcx\b \b\b \bd\r"},
        LineEditCase{"F1AndRightCopyOneF3TheRest",
                     {"hello\r", "\x1bOP\x1b[Cy\x1b[13~\r"},  // F1, Right, y over the first l, F3 (VT220's)
                     {"hello", "heylo"}, "hello\rheylo\r"},
        LineEditCase{"CopiesStopAtTheLastLinesEnd", {"ab\r", "abc\x1b[C\x1bOR\r"}, {"ab", "abc"}, "ab\rabc\r"},
        LineEditCase{"EscKeepsTheLastLineToCopy", {"name\r", "x\x1b", "\x1bOR\r"}, {"name", "name"},
                     "name\rx\\\r\nname\r"},
        LineEditCase{"KeysWithoutACharacterDoNothing", {"a\x1b[A\x1b[B\x1b[15~\x1b[1;5C\x1bz\x1b[3~b\r"}, {"ab"},
                     "ab\r"},
        LineEditCase{"ControlCharactersShowAsCaretAndEraseWhole", {"a\x01\x7f\x02\r"}, {"a\x02"}, "a^A\b \b\b \b^B\r"},
        LineEditCase{"CtrlDEndsTheInputOnlyOnAnEmptyLine", {"ab\x04\r", "\x04"}, {"ab", "<null>"}, "ab\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, KeyWaitingAndGetcheWithThePendingKey) {
  keyboard.press(0, 0x2D78);         // 'x'
  keyboard.press(kSecond, 0x1E61);   // 'a', typed a second later
  std::vector<int> got;
  int bios_after = 0;
  run([&] {
    got.push_back(con_key_waiting());   // finds 'x'
    got.push_back(pending_key);
    bios_after = pc.peek_key();         // gone from the BIOS queue
    got.push_back(con_getche());        // the pending key, at once, no echo
    got.push_back(pending_key);
    got.push_back(con_getche());        // waits for 'a' and echoes it
  });
  EXPECT_EQ(got, (std::vector<int>{'x', 'x', 'x', 0, 'a'}));
  EXPECT_EQ(bios_after, -1);
  EXPECT_EQ(console.screen, "a");
}

TEST_F(Console, KeyWaitingWithNoKeyClearsThePendingKey) {
  keyboard.press(0, 0x2D78);
  std::vector<int> got;
  run([&] {
    got.push_back(con_key_waiting());
    got.push_back(con_key_waiting());
    got.push_back(pending_key);
  });
  EXPECT_EQ(got, (std::vector<int>{'x', 0, 0}));
}

TEST_F(Console, CtrlZTypedOrPendingGivesMinusOne) {
  keyboard.type(0, "\x1a");
  keyboard.type(kSecond, "\x1a");
  std::vector<int> got;
  run([&] {
    got.push_back(con_key_waiting());
    got.push_back(con_getche());  // pending Ctrl-Z
    got.push_back(con_getche());  // typed Ctrl-Z
  });
  EXPECT_EQ(got, (std::vector<int>{0x1A, -1, -1}));
}

TEST_F(Console, KeyWithoutCharacterCodeComesAsZeroThenScanCode) {
  keyboard.type(0, "\x1b[5~");  // PgUp
  keyboard.type(0, "\x1b[6~");  // PgDn
  std::vector<int> got;
  run([&] {
    got.push_back(con_key_waiting());  // 0: "no key" for the first half
    got.push_back(con_key_waiting());  // PgUp's scan code, now pending
    got.push_back(con_getche());       // the pending scan code
    got.push_back(con_getche());       // 0 for PgDn
    got.push_back(con_getche());       // its scan code
  });
  EXPECT_EQ(got, (std::vector<int>{0, 0x49, 0x49, 0, 0x51}));
}

TEST_F(Console, KeyWaitingWithoutKeysLetsTheMachineSleep) {
  // Polling in vain: the machine goes idle until the key comes, so the
  // polls are few and the time jumps to the key.
  keyboard.press(5 * kSecond, 0x1E61);
  int polls = 0;
  machine::Time found_at = 0;
  run([&] {
    while (con_key_waiting() == 0) ++polls;
    found_at = pc.now();
  });
  EXPECT_LT(polls, 10);
  EXPECT_GE(found_at, 5 * kSecond);
}

TEST_F(Console, GetcheWithoutKeyboardReadsRedirectedInput) {
  console.keyboard = false;
  console.console_input = false;
  console.redirected = "e";
  std::vector<int> got;
  run([&] {
    got.push_back(con_getche());
    got.push_back(con_getche());  // the end of input: Ctrl-Z
  });
  EXPECT_EQ(got, (std::vector<int>{'e', -1}));
}

}  // namespace
}  // namespace vellomar
