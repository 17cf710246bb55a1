#pragma once

#include <string_view>
#include <vector>

#include "common/expected.hpp"

// What minisign's public keys, secret keys and signatures share: text files
// of a few lines, and libsodium underneath.
namespace orvex::minisign {

// The lines of `text` without their line ends (line feeds, or carriage
// return and line feed); a final line end does not start another line.
[[nodiscard]] std::vector<std::string_view> minisign_lines(std::string_view text);

// libsodium, initialised once (it picks its fastest implementations then).
[[nodiscard]] Expected<void> sodium_ready();

}  // namespace orvex::minisign
