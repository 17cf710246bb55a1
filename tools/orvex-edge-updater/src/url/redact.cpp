#include "url/redact.hpp"

#include <algorithm>

namespace orvex::url {

namespace {

constexpr std::string_view HIDDEN = "***";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string without_password(std::string_view text) {
  std::string out(text);
  // The scheme, then any slashes (the parser accepts back slashes and
  // missing ones too), then the authority up to the path, query or fragment.
  // Leading spaces and control characters are no part of the URL.
  size_t scheme = 0;
  while (scheme < text.size() && static_cast<unsigned char>(text[scheme]) <= 0x20) ++scheme;
  const size_t colon = text.find(':', scheme);
  if (colon == std::string_view::npos || colon == scheme) return out;
  for (size_t i = scheme; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return out;
  }
  size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const size_t end = std::min(text.find_first_of("/\\?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  // The credentials end at the last '@'; the password starts after the
  // first ':' in them.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const size_t separator = authority.substr(0, at).find(':');
  if (separator == std::string_view::npos || separator + 1 == at) return out;
  out.replace(start + separator + 1, at - separator - 1, HIDDEN);
  return out;
}

}  // namespace orvex::url
