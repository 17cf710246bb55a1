#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"
#include "platform/download_progress.hpp"

namespace orvex::engine {

// A watcher of one firmware download, e.g. to draw a progress line.
using DownloadProgress = platform::DownloadProgress;

// Downloads, checks, stages and installs one catalogue binary, stopping and
// starting its unit around the swap, reporting every phase to `progress`.
// `base_url` is the plan's own base URL (absent or blank: the configured one).
[[nodiscard]] Expected<void> run_update(std::string_view binary, const std::optional<std::string>& base_url,
                                        const UpdateSettings& settings, const ProgressSink& progress,
                                        const DownloadProgress& download = {});

}  // namespace orvex::engine
