#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// One step of a UTF-8 decoder. `length` is at least 1; when `valid` is false
// it is the length of the maximal ill-formed subpart, the unit that lossy
// decoding replaces by one U+FFFD.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the sequence starting at `pos` (pos < text.size()).
[[nodiscard]] Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Bytes decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// `text` without leading and trailing Unicode white space. Ill-formed bytes
// are never white space, so they stop the trimming.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace orvex
