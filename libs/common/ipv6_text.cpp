/*
 * Finds the zero run to shorten first, then writes the pieces around it.
 */
#include "common/ipv6_text.hpp"

#include <optional>

#include "common/ascii.hpp"

namespace orvex {

std::string compressed_ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;  // a run must be longer than this
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (end - i > run_length) {
      run_length = end - i;
      run_start = i;
    }
    i = end == i ? i + 1 : end;
  }

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start == i) {
      out += "::";
      // One less, because the loop's own increment follows.
      i += run_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (static_cast<unsigned>(pieces[i]) >> shift) & 0xfU;
      // The last digit is written even when zero, so a lone zero piece gives "0".
      if (nibble != 0 || started || shift == 0) {
        out += LOWER_HEX_DIGITS[nibble];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace orvex
