/*
 * Encodes bytes for the URL component they are written to, and decodes "%XX" back to bytes. Both
 * encoders end in in_set, which alone decides what must be escaped. '%' is in no set, so escapes
 * already present in the text pass through unchanged instead of being encoded twice.
 */
#include "url/percent_encoding.hpp"
#include "common/ascii.hpp"

namespace orvex::url {
namespace {

// Falls through from the smaller sets to the larger ones, each adding to the last; whatever is
// left at the end is userinfo.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    default:
      break;
  }
  // The query set and the sets built on it.
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';  // userinfo
}

}  // namespace

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  out.push_back('%');
  out.push_back(UPPER_HEX_DIGITS[byte >> 4]);
  out.push_back(UPPER_HEX_DIGITS[byte & 0x0F]);
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

// Incomplete or invalid escapes such as "%4" or "%zz" are copied as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      // Skips the two digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace orvex::url
