#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::url {

// Whether an ASCII domain's last label is a number, which makes the whole
// domain an IPv4 address (or a failure).
[[nodiscard]] bool ends_in_a_number(std::string_view domain);

// IPv4 in dotted form with one to four parts, each decimal, octal (leading
// 0) or hexadecimal (leading 0x); the last part fills the remaining bytes.
[[nodiscard]] Expected<std::uint32_t> parse_ipv4(std::string_view input);
[[nodiscard]] std::string serialize_ipv4(std::uint32_t address);

using Ipv6Address = std::array<std::uint16_t, 8>;

// The text between the brackets of an IPv6 host.
[[nodiscard]] Expected<Ipv6Address> parse_ipv6(std::string_view input);
// Lower-case hex pieces, the first longest run of two or more zero pieces
// compressed to "::", without brackets.
[[nodiscard]] std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace orvex::url
