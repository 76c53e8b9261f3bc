/*
 * Console input and output on top of the bound DOS, with a few small text helpers. Output ends in
 * con_putc(), which sends a CR ahead of each LF. con_key_waiting() parks a polled key in
 * pending_key, and con_getche() returns that key before asking DOS for another.
 */
#include "platform/console.h"

#include <cstdarg>

#include "machine/dos.h"
#include "platform/binding.h"

namespace vellomar {

using machine::Dos;

namespace {
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCtrlZ = 0x1A;

void put_number(std::uint32_t value) {
  // Ten digits hold the largest value, 4294967295. They are produced lowest first and printed
  // backwards.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) con_putc(digits[--n]);
}
}  // namespace

std::uint8_t pending_key = 0;

void con_putc(std::int16_t ch) {
  Dos& dos = platform::dos();
  const auto byte = static_cast<std::uint8_t>(ch & 0xFF);
  if (byte == kLf) dos.display_output(kCr);
  dos.display_output(byte);
}

void con_puts(const char* text) {
  for (const char* p = text; *p != 0; ++p) con_putc(static_cast<unsigned char>(*p));
}

char* con_gets(char* buffer, std::int16_t capacity) {
  if (capacity < 1) return nullptr;
  Dos& dos = platform::dos();
  std::int16_t stored = 0;
  bool line_ended = false;
  for (;;) {
    std::uint8_t byte = 0;
    if (dos.read(Dos::kStandardInput, &byte, 1) != 1) break;  // end of input
    if (byte == kCr) continue;
    if (byte == kCtrlZ) break;
    if (byte == kLf) {
      line_ended = true;
      break;
    }
    // Surplus characters are read and dropped up to the LF, so the next call starts on a new line:
    // capacity 4 with HELLO stores HEL.
    if (stored < capacity - 1) buffer[stored++] = static_cast<char>(byte);
  }
  buffer[stored] = 0;
  // An empty line returns an empty string; only end of input with nothing stored returns null.
  return stored > 0 || line_ended ? buffer : nullptr;
}

std::int16_t con_getche() {
  std::int16_t ch = pending_key;
  if (ch != 0) {
    pending_key = 0;
  } else {
    ch = platform::dos().keyboard_input_echo();
  }
  return ch == kCtrlZ ? -1 : ch;
}

std::int16_t con_key_waiting() {
  const int ch = platform::dos().direct_console_input();
  pending_key = ch < 0 ? 0 : static_cast<std::uint8_t>(ch);
  return pending_key;
}

void con_discard_pending_key() { pending_key = 0; }

void con_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p != 0; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      // Arguments are cut to 16 bits: 40000 prints as -25536 with %d and as 40000 with %u.
      const auto value = static_cast<std::int16_t>(va_arg(args, int));
      if (value < 0) con_putc('-');
      // Widening before the negation lets -32768 print correctly, as 32768 does not fit in 16
      // bits.
      put_number(value < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(value))
                           : static_cast<std::uint32_t>(value));
      ++p;
    } else if (p[0] == '%' && p[1] == 'u') {
      put_number(static_cast<std::uint16_t>(va_arg(args, int)));
      ++p;
    } else {
      con_putc(static_cast<unsigned char>(*p));
    }
  }
  va_end(args);
}

std::int32_t parse_int(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '+') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  std::uint32_t value = 0;  // unsigned: the arithmetic wraps
  // Stops at the first non-digit, so 12ab gives 12 and text without digits gives 0.
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<std::uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::int16_t to_lower(std::int16_t ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<std::int16_t>(ch + ('a' - 'A')) : ch;
}

std::uint16_t length_of(const char* text) {
  std::uint16_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace vellomar
