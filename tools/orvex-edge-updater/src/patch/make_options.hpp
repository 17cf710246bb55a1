#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.hpp"

namespace orvex::patch {

// Choices make_patch takes by itself, open to the benchmark so it can show
// what each is worth.
struct MakeOptions {
  bool code_filter = true;  // rewrite branch targets in ELF executables
};

[[nodiscard]] Expected<std::vector<std::uint8_t>> make_patch_with(std::span<const std::uint8_t> base,
                                                                  std::span<const std::uint8_t> result,
                                                                  const MakeOptions& options);

}  // namespace orvex::patch
