/*
 * Builds the notice in a stack buffer, each piece advancing `n` by its length, and sends it with a
 * single write.
 */
#include "posix/speed_notice.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "posix/decimal.h"

namespace vellomar::host {

namespace {

std::size_t put_text(char* out, const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

}  // namespace

void tell_line_speed(int fd, int com_port, std::uint32_t line_rate, std::uint32_t program_rate, bool& told) {
  if (told || line_rate == 0 || program_rate == 0 || line_rate == program_rate) return;
  // Set before the descriptor is checked, so a negative `fd` uses up the notice too.
  told = true;
  if (fd < 0) return;
  // Three 10-digit numbers and 32 characters of fixed text need at most 62 bytes.
  char text[80];
  std::size_t n = put_text(text, "COM");
  n += put_decimal(text + n, static_cast<std::uint32_t>(com_port));
  n += put_text(text + n, " runs at ");
  n += put_decimal(text + n, line_rate);
  n += put_text(text + n, "; the program set ");
  n += put_decimal(text + n, program_rate);
  n += put_text(text + n, "\r\n");
  const ssize_t written = write(fd, text, n);
  (void)written;
}

}  // namespace vellomar::host
