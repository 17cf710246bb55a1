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
  // The x86-64 filter made containerd's amd64 security rebuild's patch 2 %
  // larger (the arm64 one makes arm64 patches 10-26 % smaller), so it is
  // used only when asked for.
  bool x86_64_filter = false;
};

[[nodiscard]] Expected<std::vector<std::uint8_t>> make_patch_with(std::span<const std::uint8_t> base,
                                                                  std::span<const std::uint8_t> result,
                                                                  const MakeOptions& options);

}  // namespace orvex::patch
