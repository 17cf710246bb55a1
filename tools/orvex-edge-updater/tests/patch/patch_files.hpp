#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "patch/patch.hpp"

// Helpers of the patch suite: builds and patches as real files, since
// applying reads and writes descriptors.
namespace orvex::patch::testing {

using Bytes = std::vector<std::uint8_t>;

struct Applied {
  Expected<PatchHeader> header;
  Bytes result;  // what was written, even when applying failed
};

// Writes `base` and `patch` to files in a temporary directory and applies.
[[nodiscard]] Applied apply_in_files(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch);

[[nodiscard]] Bytes read_bytes(const std::filesystem::path& path);

// Deterministic pseudo-random bytes.
[[nodiscard]] Bytes random_bytes(std::size_t size, std::uint32_t seed);

// The patch made from `base` to `result`; fails the test when making fails.
[[nodiscard]] Bytes made_patch(std::span<const std::uint8_t> base, std::span<const std::uint8_t> result);

}  // namespace orvex::patch::testing
