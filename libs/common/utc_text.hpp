#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace orvex {

// A wall-clock time as every text of the updater shows it:
// "2026-12-15 23:00:00 UTC"; a time gmtime cannot break down is shown as
// seconds after the epoch.
[[nodiscard]] std::string utc_text(std::time_t seconds);
[[nodiscard]] std::string utc_text(std::chrono::system_clock::time_point when);

}  // namespace orvex
