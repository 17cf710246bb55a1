/*
 * Converts between Unicode text and Punycode. The ASCII characters stand first, up to the last
 * '-', and the others follow as variable-length numbers that say which character to insert and
 * where. Decoder and encoder must call threshold and adapt with the same values at the same
 * points, or they lose step with each other. Arithmetic is in 32 bits, with overflow checked
 * before or right at each risky step.
 */
#include "url/punycode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace orvex::url {
namespace {

constexpr std::uint32_t base = 36;
constexpr std::uint32_t t_min = 1;
constexpr std::uint32_t t_max = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
constexpr std::uint32_t max_int = std::numeric_limits<std::uint32_t>::max();

// Sets the bias for the next number from the size of the last one. For delta 745, 6 points and the
// first call: 745 / 700 is 1, the loop is skipped as 1 is not above 455, and 36 * 1 / 39 gives 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / damp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((base - t_min) * t_max) / 2) {
    delta /= base - t_min;
    k += base;
  }
  return k + (base - t_min + 1) * delta / (delta + skew);
}

// A digit below this value ends its number. With bias 72 the thresholds for k = 36, 72 and 108 are
// 1, 1 and 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return t_min;
  if (k >= bias + t_max) return t_max;
  return k - bias;
}

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return std::nullopt;
}

// Expects 0 to 35: 0 to 25 become 'a' to 'z', and 26 to 35 become '0' to '9'.
char digit_char(std::uint32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

}  // namespace

// For "bcher-kva" the output starts as "bcher". The digits 10, 21 and 0 give i = 10 + 21 * 35 =
// 745; with length 6, n grows by 124 to 252 and i becomes 1, so U+00FC is inserted at index 1.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  std::size_t in = 0;
  if (const std::size_t delimiter = input.rfind('-'); delimiter != std::string_view::npos) {
    for (std::size_t j = 0; j < delimiter; ++j) {
      const auto c = static_cast<unsigned char>(input[j]);
      if (c >= 0x80) return std::nullopt;
      output.push_back(c);
    }
    in = delimiter + 1;
  }
  std::uint32_t n = initial_n;
  std::uint32_t i = 0;
  std::uint32_t bias = initial_bias;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input.size()) return std::nullopt;
      const auto digit = digit_value(input[in++]);
      if (!digit) return std::nullopt;
      // Tests by division, as the product itself could wrap.
      if (*digit > (max_int - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > max_int / (base - t)) return std::nullopt;
      w *= base - t;
    }
    const auto length = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > max_int - n) return std::nullopt;
    // i counts positions over all code points from n upwards: each full round of length positions
    // moves n on by one, and the remainder is the place to insert.
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

// Takes the non-ASCII characters in ascending order, since the decoder's n can only grow. delta
// counts the positions the decoder passes between two insertions.
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string output;
  for (const char32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const auto basic_count = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic_count;
  if (basic_count > 0) output.push_back('-');
  std::uint32_t n = initial_n;
  std::uint32_t delta = 0;
  std::uint32_t bias = initial_bias;
  while (handled < input.size()) {
    std::uint32_t m = max_int;
    for (const char32_t c : input) {
      if (c >= n) m = std::min<std::uint32_t>(m, c);
    }
    if (m - n > (max_int - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      // Each smaller character is one more position to pass; a wrap to 0 means overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        output.push_back(digit_char(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      output.push_back(digit_char(q));
      bias = adapt(delta, handled + 1, handled == basic_count);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

}  // namespace orvex::url
