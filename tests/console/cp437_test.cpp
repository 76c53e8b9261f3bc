/*
 * Checks the CP437 conversions both ways: bytes to Unicode and to UTF-8, and characters back to
 * bytes, with -1 for those the code page lacks.
 */
#include "console/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace vellomar::host {
namespace {

// The upper half as the common cp437 codecs decode it (generated from
// Unicode's CP437.TXT), in UTF-8, ending with the no-break space of 0xFF.
const std::string kUpperHalfUtf8 =
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

TEST(Cp437, UpperHalfMatchesTheReferenceTable) {
  std::string all;
  for (int b = 0x80; b <= 0xFF; ++b) {
    char out[3];
    // to_utf8 returns the length and that many bytes are taken, so no terminator is needed. Three
    // bytes suffice, as these characters all lie below U+10000.
    all.append(out, cp437::to_utf8(static_cast<std::uint8_t>(b), out));
  }
  EXPECT_EQ(all, kUpperHalfUtf8);
}

TEST(Cp437, LowerHalfIsAsciiWithItsControls) {
  for (int b = 0; b < 0x80; ++b) {
    EXPECT_EQ(cp437::to_unicode(static_cast<std::uint8_t>(b)), static_cast<char32_t>(b));
    char out[3];
    ASSERT_EQ(cp437::to_utf8(static_cast<std::uint8_t>(b), out), 1u);
    EXPECT_EQ(out[0], static_cast<char>(b));
  }
}

// The round trip also shows that no two bytes share a character.
TEST(Cp437, EveryByteComesBackFromItsCharacter) {
  for (int b = 0; b <= 0xFF; ++b)
    EXPECT_EQ(cp437::from_unicode(cp437::to_unicode(static_cast<std::uint8_t>(b))), b) << b;
}

TEST(Cp437, CharactersOutsideTheCodePageHaveNoByte) {
  // The Greek beta has no byte although the similar sharp s is 0xE1, and the smiley has none
  // because 0x01 stays a control.
  for (char32_t c : {U'€', U'§', U'β', U'☺', U'\u00AD', U'\U0001F600'}) EXPECT_EQ(cp437::from_unicode(c), -1);
}

TEST(Cp437, ShadesAndBoxCharacters) {
  struct Case {
    std::uint8_t byte;
    const char* utf8;
  } cases[] = {{0xB0, "░"}, {0xC4, "─"}, {0xDB, "█"}, {0xE1, "ß"}, {0xFF, "\u00A0"}};
  for (const Case& c : cases) {
    char out[3];
    EXPECT_EQ(std::string(out, cp437::to_utf8(c.byte, out)), c.utf8);
  }
}

}  // namespace
}  // namespace vellomar::host
