#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "publish_build.hpp"

namespace orvex::publish {

// The table printed after a publish: a row per build (name, size, sha256,
// what became of its object and signature, the time it took), under it a
// row per patch (its base's sha256, its size and that size as a percentage
// of the build), and the total time.
[[nodiscard]] std::string report_table(const std::vector<BuildReport>& builds, std::chrono::steady_clock::duration took);

// What became of a signature file, after what it signs: ", signed",
// ", signature kept", ", unsigned (old signature removed)" or ", unsigned".
[[nodiscard]] std::string signature_text(FileChange signature);

// "2026-12-25 06:00:00 UTC", as the updater shows times; a time gmtime
// cannot break down is shown as seconds after the epoch.
[[nodiscard]] std::string utc_time_text(std::uint64_t unix_seconds);

// "3.61 %": `part` as a percentage of `whole`, two decimals.
[[nodiscard]] std::string percent_text(std::uint64_t part, std::uint64_t whole);

}  // namespace orvex::publish
