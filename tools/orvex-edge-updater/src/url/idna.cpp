#include "url/idna.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace orvex::url {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_xn_label(std::string_view lower) {
  for (std::size_t start = 0; start <= lower.size();) {
    if (lower.substr(start, 4) == "xn--") return true;
    const std::size_t dot = lower.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

Expected<std::string> domain_to_ascii(std::string_view domain) {
  std::string lower(domain);
  for (char& c : lower) c = ascii_lower(c);
  // For ASCII without Punycode labels, UTS #46 with these options only
  // lower-cases.
  if (is_ascii(lower) && !has_xn_label(lower)) return lower;

  if (lower.find('\0') != std::string::npos) return Error("invalid domain character");
  char* output = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(lower.c_str()),
                                reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK) return Error("invalid international domain name");
  return std::string(output);
}

}  // namespace orvex::url
