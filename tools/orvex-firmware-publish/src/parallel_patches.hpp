#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "progress_line.hpp"

namespace orvex::publish {

// One patch to make: from the kept build at `base` (read when the patch is
// started, and checked against its sha256) to the new build `result`
// (held by the caller until the patches are made).
struct PatchJob {
  std::string label;  // for the progress line: "chart-server from 1c7b101d"
  std::filesystem::path base;
  std::string base_sha256;
  std::uint64_t base_size = 0;
  std::filesystem::path output;
  std::uint32_t format_version = 1;  // the newest the patch may use
  std::string_view result;
};

// How many patches may be made at once, and the memory they may take
// together on top of what the publisher already holds.
struct PatchLimits {
  unsigned jobs = 1;
  std::uint64_t memory = 0;
};

// Writes a made patch to its file (called on the thread that made it).
using PatchFileWriter = std::function<Expected<void>(const std::filesystem::path& path, std::string_view bytes)>;

// Makes every patch of `jobs` (of one build or of several) on up to
// `limits.jobs` threads, starting one only while the estimates of those
// running (and its own) fit `limits.memory`, the largest first so the last
// to finish is not a large one started late; writes each through `write`
// as soon as it is made, and redraws `progress` as they start and finish.
// Returns each patch's size, in the order of `jobs`. A patch that alone
// does not fit the memory is refused before any is made; after a failure
// no new patch is started, and the first failure (in the order the patches
// were started) is returned.
[[nodiscard]] Expected<std::vector<std::uint64_t>> make_patches(std::span<const PatchJob> jobs,
                                                                const PatchLimits& limits, ProgressLine& progress,
                                                                const PatchFileWriter& write);

// The scheduling of make_patches on its own: runs `make` for every job,
// `memory[i]` being job i's estimate (each at most `limits.memory`).
using PatchMaker = std::function<Expected<std::uint64_t>(const PatchJob& job)>;
[[nodiscard]] Expected<std::vector<std::uint64_t>> run_bounded(std::span<const PatchJob> jobs,
                                                               std::span<const std::uint64_t> memory,
                                                               const PatchLimits& limits, ProgressLine& progress,
                                                               const PatchMaker& make);

}  // namespace orvex::publish
