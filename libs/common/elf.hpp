#pragma once

#include <string_view>

namespace orvex {

// The four bytes every ELF file starts with: what tells a build from an
// error page, a text file or a truncated object.
inline constexpr std::string_view ELF_SIGNATURE = "\x7F" "ELF";

[[nodiscard]] constexpr bool starts_with_elf_signature(std::string_view bytes) {
  return bytes.starts_with(ELF_SIGNATURE);
}

}  // namespace orvex
