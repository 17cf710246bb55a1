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
  // bzip2 is tried beside zstd for every stream (the smaller is kept); it
  // makes the diff stream of executables smaller but decodes far slower,
  // and the benchmark shows both sides of that trade.
  bool bzip2 = true;
  // The newest format version the patch may use: 1 (what every device
  // reads) unless the publisher is told its fleet reads version 2, which
  // adds the Thumb-2 filter and LZMA2.
  std::uint32_t format_version = 1;
  // In format 2, a patch through a filter is also made without it, and the
  // smaller kept (twice the time): filters make some builds' patches larger.
  bool measure_filter = true;
};

[[nodiscard]] Expected<std::vector<std::uint8_t>> make_patch_with(std::span<const std::uint8_t> base,
                                                                  std::span<const std::uint8_t> result,
                                                                  const MakeOptions& options);

}  // namespace orvex::patch
