/*
 * Normalises a URL host along one of three paths: bracketed IPv6, opaque, or domain, which may
 * turn out to be IPv4. Brackets are tested first, so IPv6 works for opaque hosts too. On the
 * domain path each step needs the output of the one before: decode, convert to ASCII, check
 * characters, then look for a number at the end.
 */
#include "url/host.hpp"

#include "common/unicode.hpp"
#include "url/idna.hpp"
#include "url/ip_address.hpp"
#include "url/percent_encoding.hpp"

namespace orvex::url {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A '%' still present after decoding is refused: "%2541" decodes to "%41" and fails.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Checks the text as written, without decoding, so "%2F" passes. Empty input gives an empty host,
// unlike on the domain path.
Expected<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return Error("invalid host character");
    }
  }
  std::string out;
  append_percent_encoded(out, input, EncodeSet::c0_control);
  return out;
}

}  // namespace

Expected<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::move(address).error();
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);

  // Percent-decoded bytes that are not UTF-8 would decode to U+FFFD, which
  // domain to ASCII rejects.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return Error("invalid domain character");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return Error("empty host");
  // This has to follow decoding, which can bring in delimiters: "a%2Fb" becomes "a/b".
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return Error("invalid domain character");
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::move(address).error();
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace orvex::url
