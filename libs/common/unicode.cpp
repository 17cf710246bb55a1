/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy repair and white-space
 * trimming on that one decoder. A decoding step reports at least one byte, valid or not, so the
 * loops that advance by its length finish on any input. Nothing is kept between calls. Trimming
 * returns a view into the caller's text, which must outlive the result.
 */
#include "common/unicode.hpp"

namespace orvex {

namespace {

unsigned byte_at(std::string_view text, std::size_t pos) {
  // Without the cast, a signed char such as 0xC3 would widen to a huge unsigned value and miss
  // every range test.
  return static_cast<unsigned char>(text[pos]);
}

bool in(unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t pos) {
  const unsigned lead = byte_at(text, pos);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences (Unicode, table 3-7): the lead byte fixes the
  // length and the range allowed for the second byte.
  std::size_t length = 0;
  unsigned second_low = 0x80;
  unsigned second_high = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
    value = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    value = lead & 0x0F;
    // After E0, a second byte below A0 would spell a value under 0x800 (overlong); after ED, one
    // above 9F would give a surrogate.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    value = lead & 0x07;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // 0x10FFFF.
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }

  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= text.size()) return {0xFFFD, k, false};
    const unsigned b = byte_at(text, pos + k);
    const bool ok = k == 1 ? in(b, second_low, second_high) : in(b, 0x80, 0xBF);
    // The offending byte is not consumed: for E2 82 41 the length is 2, and 41 is decoded by the
    // next step.
    if (!ok) return {0xFFFD, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      // The replacement takes three bytes, so the result can outgrow the reserved size.
      append_utf8(out, 0xFFFD);
    }
    pos += step.length;
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    begin += step.length;
  }
  // From the end: step back over continuation bytes to a lead byte, decode
  // forward from there and check that the sequence ends exactly at `end`.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (byte_at(text, start) & 0xC0) == 0x80) --start;
    const Utf8Step step = decode_utf8_at(text, start);
    // For E3 80 80 (U+3000) the walk back reaches E3 and the length 3 ends at `end`, so it is
    // trimmed. A stray 80 after a space decodes as invalid and stays.
    if (!step.valid || start + step.length != end || !is_unicode_white_space(step.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvex
