#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/recorded_update.hpp"
#include "engine/update_settings.hpp"

namespace orvex::engine {

// The name of the metrics file in the metrics directory.
inline constexpr std::string_view METRICS_FILE_NAME = "orvex_edge_updater.prom";

// Everything this device keeps after one update of `binary` ended (or an
// interrupted one was finished at start-up): the binary's last update in
// the state directory and, when a metrics directory is configured, its
// counters there and the metrics file. The warnings for what could not be kept; none for a default
// state directory that cannot be used (records are off: the counters then
// live in this process only).
[[nodiscard]] std::vector<std::string> keep_update_records(const UpdateSettings& settings, std::string_view binary,
                                                           const LastUpdate& record, std::uint64_t download_bytes);

// Replaces the metrics file with what is installed and recorded now;
// nothing when no metrics directory is configured. A warning when the file
// cannot be written.
[[nodiscard]] std::optional<std::string> refresh_metrics(const UpdateSettings& settings);

}  // namespace orvex::engine
