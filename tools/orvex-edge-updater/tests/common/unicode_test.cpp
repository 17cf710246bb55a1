/*
 * Checks lossy UTF-8 decoding, the validity check and Unicode trimming against byte strings
 * written by hand. One table serves both the decoder and the validity check.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvex {
namespace {

TEST(Unicode, LossyDecodingReplacesEachIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The literal after \xFF is split because a hex escape would take the following b as another
  // digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x80", "\xEF\xBF\xBD"},                   // truncated 3-byte sequence: one U+FFFD
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // emoji stays
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    // Valid input is what decoding leaves unchanged, so the table needs no column for validity.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

TEST(Unicode, TrimsEveryWhiteSpaceCharacterAndKeepsInnerOnes) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white) {
    std::string ws;
    append_utf8(ws, cp);
    // The same character stands at both ends and in the middle; only the ends may go.
    EXPECT_EQ(trim_unicode_white_space(ws + "a" + ws + "b" + ws), "a" + ws + "b") << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Look-alikes that are not White_Space stay.
  const char32_t not_white[] = {0x200B, 0x180E, 0xFEFF, 0x1C, 0x00};
  for (char32_t cp : not_white) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(trim_unicode_white_space(s), s) << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(trim_unicode_white_space(" \t\n "), "");
  // Trimming does not decode: the ill-formed byte comes out as it went in, not as U+FFFD.
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_white_space("\x80\xA0"), "\x80\xA0");  // a stray continuation byte is not U+00A0
}

}  // namespace
}  // namespace orvex
