#include "patch_budget.hpp"

#include <algorithm>
#include <limits>

#include "machine/machine_resources.hpp"

namespace orvex::publish {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// Measured (peak RSS, less the builds held): 91 MiB for each patch of a
// 12.7 MB pair made beside another; 270 MiB for containerd's 35 MB arm64
// pair through the branch filter (its filtered copies included); 44 MiB for
// a 1.9 MB pair, most of it the compressors' state (zstd at level 19,
// LZMA2's 4 MiB dictionary). The base, read again by the patch's thread,
// comes on top: 10 bytes a build byte and 48 MiB cover all three.
constexpr std::uint64_t BYTES_PER_BUILD_BYTE = 10;
constexpr std::uint64_t FIXED_BYTES = 48 * MIB;
// When the machine's available memory cannot be read: 1 GiB.
constexpr std::uint64_t FALLBACK_BYTES = 1024 * MIB;

}  // namespace

std::uint64_t patch_memory_estimate(std::uint64_t base_size, std::uint64_t result_size) {
  const std::uint64_t larger = std::max(base_size, result_size);
  if (larger > (std::numeric_limits<std::uint64_t>::max() - FIXED_BYTES) / BYTES_PER_BUILD_BYTE) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return BYTES_PER_BUILD_BYTE * larger + FIXED_BYTES;
}

MemoryBudget memory_budget(std::optional<std::uint64_t> limit) {
  if (limit) return MemoryBudget{*limit, false};
  const std::optional<std::uint64_t> available = machine::available_memory();
  return MemoryBudget{available ? *available / 4 * 3 : FALLBACK_BYTES, true};
}

Expected<PatchLimits> patch_limits_for(unsigned jobs, std::optional<std::uint64_t> memory,
                                       std::span<const NewBuild> builds) {
  const MemoryBudget budget = memory_budget(memory);
  std::uint64_t held = 0;
  for (const NewBuild& build : builds) held += build.bytes.size();
  if (held >= budget.bytes) {
    return Error("the memory budget of " + mebibytes_text(budget.bytes) +
                 (budget.from_machine ? " (3/4 of the available memory)" : "") + " is less than the " +
                 mebibytes_text(held) + " the new builds take");
  }
  return PatchLimits{jobs == 0 ? machine::usable_cores() : jobs, budget.bytes - held};
}

std::string mebibytes_text(std::uint64_t bytes) {
  if (bytes < MIB) return std::to_string((bytes + 1023) / 1024) + " KiB";
  return std::to_string((bytes + MIB - 1) / MIB) + " MiB";
}

}  // namespace orvex::publish
