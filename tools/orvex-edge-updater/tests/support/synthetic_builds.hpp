#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::testing {

// Made-up builds for the delta tests: quick to make, and alike the way two
// builds of one service are.

// A build of `size` bytes: an ELF start, then bytes from `seed`.
[[nodiscard]] std::string build_of(std::size_t size, unsigned seed);

// `base` with `changes` scattered spans of fresh bytes, as a rebuild leaves.
[[nodiscard]] std::string rebuilt(std::string base, unsigned seed, std::size_t changes = 40,
                                  std::size_t span = 500);

// The patch library's patch from `base` to `result` (a test failure and an
// empty patch when it cannot be made).
[[nodiscard]] std::string patch_between(std::string_view base, std::string_view result);

}  // namespace orvex::testing
