// The program's console routines and text utilities, on the machine's DOS:
// display output, line input from standard input, keyboard input with echo
// and direct console input with the one pending key.
#pragma once

#include <cstdint>

namespace vellomar {

// The key found by con_key_waiting, 0 for none, until con_getche takes it.
extern std::uint8_t pending_key;

// Writes the low byte of `ch` to the screen; LF is written as CR LF.
void con_putc(std::int16_t ch);
// con_putc for each byte of `text`; no line end is added.
void con_puts(const char* text);
// Reads one line of standard input into `buffer`, zero-terminated, without
// its line end: CR dropped wherever it stands, LF or Ctrl-Z or the end of
// input ends the line. At most capacity - 1 characters are kept; the rest
// of a longer line is read and discarded. Null when the input ended
// before anything was stored (`buffer` then holds the empty text).
char* con_gets(char* buffer, std::int16_t capacity);
// The pending key if there is one (taken, without echo); otherwise waits
// for a key and echoes it. 0..255, or -1 for Ctrl-Z.
std::int16_t con_getche();
// Without waiting or echo: the waiting character (0 when none) into
// pending_key, and returned. A key without a character code gives 0 now and
// its scan code at the next call.
std::int16_t con_key_waiting();
// Forgets a pending key, so that a key pressed before a question was asked
// cannot answer it.
void con_discard_pending_key();
// "%d" (signed 16-bit) and "%u" (unsigned 16-bit), unpadded; every other
// character of `format` is copied. Written as con_puts writes.
void con_printf(const char* format, ...);

// Decimal text to a 32-bit integer: leading blanks, tabs and plus signs
// skipped, one optional minus sign, digits until the first non-digit, in
// wrapping arithmetic; no digits give 0.
std::int32_t parse_int(const char* text);
// A..Z to a..z; every other value, -1 included, unchanged.
std::int16_t to_lower(std::int16_t ch);
// The number of bytes before the first zero byte.
std::uint16_t length_of(const char* text);

}  // namespace vellomar
