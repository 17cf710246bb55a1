#pragma once

#include <chrono>

namespace orvex::engine {

// When this program was built (configured): no real clock can read earlier.
// Reproducible package builds take SOURCE_DATE_EPOCH, the release's date.
[[nodiscard]] std::chrono::system_clock::time_point program_build_time();

}  // namespace orvex::engine
