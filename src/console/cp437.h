// Code page 437, the character set of the PC's screen, against Unicode.
//
// The bytes 0x00-0x7F are ASCII: the console takes 0x00-0x1F and 0x7F as
// controls (BEL rings, BS moves back, ESC starts a sequence), so they map to
// themselves here, not to the glyphs the PC's character generator has for
// them. The upper half is the one table in cp437.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellomar::host::cp437 {

// The Unicode code point that `byte` stands for.
char32_t to_unicode(std::uint8_t byte);

// The byte whose character is `code_point`, or -1 when code page 437 has none.
int from_unicode(char32_t code_point);

// Writes the UTF-8 form of `byte`'s character into `out` (room for 3 bytes)
// and returns its length, 1 to 3.
std::size_t to_utf8(std::uint8_t byte, char* out);

}  // namespace vellomar::host::cp437
