#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::url {

// Punycode (RFC 3492) without the "xn--" prefix. Decoding fails on
// characters outside the Punycode alphabet, on overflow, and on results
// that are not Unicode scalar values.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view input);
[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view input);

}  // namespace orvex::url
