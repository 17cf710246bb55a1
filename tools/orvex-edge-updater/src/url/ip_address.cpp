/*
 * Parses and prints the IPv4 and IPv6 forms a URL host can take. For IPv4, ends_in_a_number
 * decides whether a domain has to be an address and parse_ipv4 then reads it; both build on the
 * same splitting and number parsing. The IPv6 parser fills eight 16-bit pieces in one pass and
 * afterwards shifts those that follow a "::" to the end.
 */
#include "url/ip_address.hpp"

#include <optional>
#include <vector>

#include "common/ascii.hpp"
#include "common/ipv6_text.hpp"

namespace orvex::url {
namespace {

constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";

// Yields at least one part, even for empty text, so callers may use back() unchecked. "1.2." gives
// three parts, the last one empty.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part. Values saturate just above 2^32 so that huge numbers
// still fail the range check instead of wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // A lone "0" stays decimal. "08" fails, since 8 is no octal digit, and a bare "0x" leaves no
    // digits and counts as 0.
    input.remove_prefix(1);
    radix = 8;
  }
  // One above the largest limit parse_ipv4 uses, and small enough that multiplying by 16 still
  // fits 64 bits.
  constexpr std::uint64_t saturated = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (const char c : input) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > saturated) value = saturated;
  }
  return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone suffice, even if they are no valid number: "a.09" returns true, and parse_ipv4
  // then rejects it. The call below adds the hex forms.
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Expected<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error(std::string(invalid_ipv4));
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return Error(std::string(invalid_ipv4));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error(std::string(invalid_ipv4));
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error(std::string(invalid_ipv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

// piece_index is the next slot to fill, and compress the slot just after the "::". Slots start at
// zero, which the skipped run and the IPv4 arithmetic rely on.
Expected<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Reading past the end gives '\0', which matches no delimiter or digit, so lookahead needs no
  // bounds check.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto failure = [] { return Error(std::string(invalid_ipv6)); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return failure();
    pointer += 2;
    compress = ++piece_index;
  }
  while (pointer < input.size()) {
    if (piece_index == 8) return failure();
    // Single separators are consumed further down, so a colon here is the second of a "::",
    // allowed only once.
    if (input[pointer] == ':') {
      if (compress) return failure();
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && pointer < input.size() && hex_digit_value(input[pointer]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return failure();
      // The digits were read as hex; step back to read them again as decimal.
      pointer -= length;
      if (piece_index > 6) return failure();
      std::size_t numbers_seen = 0;
      while (pointer < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[pointer] == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure();
          }
        }
        if (!is_ascii_digit(at(pointer))) return failure();
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<unsigned>(input[pointer] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A second digit after a leading zero is refused, so "01" fails here although
            // parse_ipv4 takes it as octal.
            return failure();
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure();
          ++pointer;
        }
        // Two numbers share one piece: 192 then 0 gives 192 * 0x100 + 0 = 0xC000.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // "1:" fails here, while "1::" goes on because its second colon is still unread.
      if (pointer >= input.size()) return failure();
    } else if (pointer < input.size()) {
      // A fifth hex digit also ends up here.
      return failure();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Move the pieces after the "::" to the end.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    // In "1::2", compress is 2 and swaps is 1, so slot 2 trades places with the zero in slot 7.
    // Working from the last piece backwards keeps overlapping moves in order.
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) { return compressed_ipv6_text(address); }

}  // namespace orvex::url
