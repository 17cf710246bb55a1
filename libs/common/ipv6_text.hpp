#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvex {

// An IPv6 address's eight pieces as text: lower-case hex without leading
// zeros, the first longest run of two or more zero pieces written "::".
// The URL Standard and RFC 5952 agree on this form.
[[nodiscard]] std::string compressed_ipv6_text(const std::array<std::uint16_t, 8>& pieces);

}  // namespace orvex
