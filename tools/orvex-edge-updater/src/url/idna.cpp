// Domain to ASCII on top of libidn2, which supplies the UTS #46 mapping,
// normalisation and validity tables. libidn2 cannot switch off everything
// the URL Standard switches off, so this file works label by label:
//
// - An all-ASCII domain is only lower-cased: with CheckHyphens,
//   UseSTD3ASCIIRules and VerifyDnsLength off there is nothing else to do
//   for ASCII labels, and ASCII "xn--" labels are kept as they are, valid
//   Punycode or not, as the web-platform-tests URL data expects.
// - libidn2's non-transitional mode also applies IDNA2008's DISALLOWED
//   list, which rejects symbols that UTS #46 accepts ("♥"). Transitional
//   mode maps the same way except for the four deviation characters (ß, ς,
//   ZWNJ, ZWJ), so labels without them go through transitional mode and
//   labels with them through non-transitional mode.
// - libidn2 always checks hyphens and label length. When it refuses a label
//   for that alone, the label is wrapped in letters ("aaa" + label + "a")
//   so those checks pass, and the wrapping is taken off the decoded result.
// - The bidi rule is asked of non-transitional mode, the only one that runs
//   it; a label it refuses for another reason first is not caught there.
#include "url/idna.hpp"

#include <idn2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "url/punycode.hpp"

namespace orvex::url {
namespace {

const Error invalid_idn{"invalid international domain name"};

// Punycode's cost grows with the square of a label's length, so the labels
// this file encodes or decodes itself are bounded; DNS allows 63 octets.
constexpr std::size_t max_punycode_label_bytes = 255;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_ascii(std::u32string_view text) {
  for (const char32_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::u32string to_utf32(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Step step = decode_utf8_at(utf8, i);
    out.push_back(step.valid ? step.code_point : U'\uFFFD');
    i += step.length;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

bool has_deviation_character(std::u32string_view label) {
  for (const char32_t c : label) {
    if (c == U'\u00DF' || c == U'\u03C2' || c == U'\u200C' || c == U'\u200D') return true;
  }
  return false;
}

// libidn2 on one label; the output is the ASCII label (A-label or ASCII).
int idn2_label(const std::string& label, int flags, std::string& out) {
  if (label.find('\0') != std::string::npos) return IDN2_DISALLOWED;
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                reinterpret_cast<std::uint8_t**>(&raw), flags);
  const std::unique_ptr<char, decltype(&idn2_free)> owned(raw, &idn2_free);
  if (rc == IDN2_OK) out = raw;
  return rc;
}

// The Unicode form of an ASCII label as libidn2 returned it.
std::optional<std::u32string> decode_ascii_label(std::string_view label) {
  if (label.substr(0, 4) == "xn--") return punycode_decode(label.substr(4));
  return std::u32string(label.begin(), label.end());
}

// Splits before ASCII characters into pieces of a few code points, so that
// each wrapped piece fits libidn2's label length. Normalisation cannot join
// across such a split: no canonical composition has an ASCII second part.
std::vector<std::u32string> split_for_mapping(std::u32string_view label) {
  constexpr std::size_t piece_size = 8;
  std::vector<std::u32string> pieces(1);
  for (const char32_t c : label) {
    if (c < 0x80 && pieces.back().size() >= piece_size) pieces.emplace_back();
    pieces.back().push_back(c);
  }
  return pieces;
}

// UTS #46 mapping and validation of a label that libidn2 refused only for
// its hyphens or length.
Expected<std::u32string> map_label_relaxed(std::u32string_view label, int flags) {
  std::u32string mapped;
  for (const std::u32string& piece : split_for_mapping(label)) {
    std::string ascii;
    if (idn2_label("aaa" + to_utf8(piece) + "a", flags, ascii) != IDN2_OK) return invalid_idn;
    const auto decoded = decode_ascii_label(ascii);
    // Anything but the wrapping letters at both ends means the piece's
    // first code point joined the wrapping (a leading combining mark).
    if (!decoded || decoded->size() < 4 || decoded->substr(0, 3) != U"aaa" ||
        decoded->back() != U'a') {
      return invalid_idn;
    }
    mapped += decoded->substr(3, decoded->size() - 4);
  }
  // The wrapping hides a leading combining mark that does not compose.
  std::string ignored;
  if (!mapped.empty() &&
      idn2_label(to_utf8(mapped.substr(0, 1)), flags, ignored) == IDN2_LEADING_COMBINING) {
    return invalid_idn;
  }
  return mapped;
}

// ToASCII of one label holding non-ASCII code points.
Expected<std::string> unicode_label_to_ascii(std::string_view label) {
  const std::u32string code_points = to_utf32(label);
  // "xn--" labels must be ASCII.
  if (ascii_lowercase(label.substr(0, 4)) == "xn--") return invalid_idn;
  const int flags =
      has_deviation_character(code_points) ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL;
  std::string ascii;
  // libidn2 runs the RFC 5893 bidi rule only in non-transitional mode.
  if (idn2_label(std::string(label), IDN2_NONTRANSITIONAL, ascii) == IDN2_BIDI) return invalid_idn;
  const int rc = idn2_label(std::string(label), flags, ascii);
  if (rc == IDN2_OK) return ascii;
  if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND && rc != IDN2_PUNYCODE_BIG_OUTPUT &&
      rc != IDN2_TOO_BIG_LABEL && rc != IDN2_TOO_BIG_DOMAIN) {
    return invalid_idn;
  }
  if (label.size() > max_punycode_label_bytes) return invalid_idn;
  auto mapped = map_label_relaxed(code_points, flags);
  if (!mapped) return std::move(mapped).error();
  if (is_ascii(*mapped)) return std::string(mapped->begin(), mapped->end());
  const auto encoded = punycode_encode(*mapped);
  if (!encoded) return invalid_idn;
  return "xn--" + *encoded;
}

// An "xn--" label inside a domain that has non-ASCII labels: it must decode
// to a valid label that encodes back to itself.
Expected<void> check_a_label(std::string_view lower) {
  if (lower.size() > max_punycode_label_bytes) return invalid_idn;
  const auto decoded = punycode_decode(lower.substr(4));
  if (!decoded || decoded->empty() || is_ascii(*decoded)) return invalid_idn;
  auto again = unicode_label_to_ascii(to_utf8(*decoded));
  if (!again || *again != lower) return invalid_idn;
  return {};
}

// The UTS #46 label separators: full stop, ideographic full stop,
// fullwidth full stop, halfwidth ideographic full stop.
std::vector<std::string_view> split_labels(std::string_view domain) {
  static constexpr std::string_view separators[] = {"\xE3\x80\x82", "\xEF\xBC\x8E",
                                                    "\xEF\xBD\xA1"};
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i < domain.size();) {
    std::size_t length = domain[i] == '.' ? 1 : 0;
    for (const std::string_view separator : separators) {
      if (domain.substr(i, separator.size()) == separator) length = separator.size();
    }
    if (length == 0) {
      ++i;
      continue;
    }
    labels.push_back(domain.substr(start, i - start));
    i += length;
    start = i;
  }
  labels.push_back(domain.substr(start));
  return labels;
}

}  // namespace

Expected<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) return ascii_lowercase(domain);

  std::string result;
  bool first = true;
  for (const std::string_view label : split_labels(domain)) {
    if (!first) result.push_back('.');
    first = false;
    if (is_ascii(label)) {
      const std::string lower = ascii_lowercase(label);
      if (lower.substr(0, 4) == "xn--") {
        if (auto checked = check_a_label(lower); !checked) return std::move(checked).error();
      }
      result += lower;
      continue;
    }
    auto ascii = unicode_label_to_ascii(label);
    if (!ascii) return ascii;
    result += *ascii;
  }
  return result;
}

}  // namespace orvex::url
