#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/expected.hpp"
#include "new_build.hpp"
#include "parallel_patches.hpp"

namespace orvex::publish {

// What making one patch takes in memory beyond the two builds the
// publisher already holds: the base read again, the suffix array (4 bytes
// a base byte), filtered copies of both builds, the uncompressed streams
// and their compressed forms, and the compressors' own state. Measured on
// real pairs: 10 bytes a byte of the larger build, and 48 MiB.
[[nodiscard]] std::uint64_t patch_memory_estimate(std::uint64_t base_size, std::uint64_t result_size);

// The memory the publisher may use in all, in bytes: `limit` (--memory)
// when given, else three quarters of what the machine has available now.
struct MemoryBudget {
  std::uint64_t bytes = 0;
  bool from_machine = false;  // no --memory: taken from the machine
};
[[nodiscard]] MemoryBudget memory_budget(std::optional<std::uint64_t> limit);

// The limits of one publish's patches: `jobs` (0: one per usable core),
// and the budget less the new builds, which are held throughout. An error
// when the builds alone do not fit it.
[[nodiscard]] Expected<PatchLimits> patch_limits_for(unsigned jobs, std::optional<std::uint64_t> memory,
                                                     std::span<const NewBuild> builds);

// "123 MiB" (or "17 KiB" below a mebibyte), rounded up.
[[nodiscard]] std::string mebibytes_text(std::uint64_t bytes);

}  // namespace orvex::publish
