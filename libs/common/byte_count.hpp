#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex {

// A count of bytes: decimal digits, optionally followed by one suffix of
// `suffixes` ("K" = 1024, "M" = 1024², "G" = 1024³, either case). Nothing
// when the text is anything else or too large.
[[nodiscard]] std::optional<std::uint64_t> parse_byte_count(std::string_view text, std::string_view suffixes);

}  // namespace orvex
