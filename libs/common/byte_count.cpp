/*
 * Reads an optional unit letter off the end, then the digits before it, and multiplies the two
 * with overflow checked.
 */
#include "common/byte_count.hpp"

#include <cstdint>

namespace orvex {

std::optional<std::uint64_t> parse_byte_count(std::string_view text, std::string_view suffixes) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    // Clearing bit 0x20 turns 'k' into 'K'; a digit lands outside A to Z and stays part of the
    // number.
    const char last = static_cast<char>(text.back() & ~0x20);  // upper case for letters
    const size_t suffix = suffixes.find(last);
    if (last >= 'A' && last <= 'Z') {
      if (suffix == std::string_view::npos) return std::nullopt;
      scale = last == 'K' ? 1024 : last == 'M' ? 1024 * 1024 : std::uint64_t{1024} * 1024 * 1024;
      text.remove_suffix(1);
    }
  }
  // Nineteen digits always fit in 64 bits.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // For G the largest accepted number is 17179869183.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

}  // namespace orvex
