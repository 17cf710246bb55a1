#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::engine {

// The firmware base URL built into the program (https, path "/Orvex/").
[[nodiscard]] std::string_view default_firmware_base_url();

// The base URL a download starts from: the override when it is not blank,
// else the configured URL when that is not blank, else the built-in
// default; trimmed, parsed, https only, serialised and ending with "/".
// A present but invalid override is an error, never a fallback.
[[nodiscard]] Expected<std::string> resolve_base_url(const std::optional<std::string>& override_text,
                                                     std::string_view configured);

}  // namespace orvex::engine
