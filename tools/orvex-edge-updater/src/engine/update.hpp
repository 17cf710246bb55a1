#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/download_progress.hpp"
#include "engine/progress.hpp"
#include "engine/staging_suffix.hpp"

namespace orvex::engine {

// A watcher of one firmware download, e.g. to draw a progress line.
using DownloadProgress = platform::DownloadProgress;

// Downloads, checks, stages and installs one catalogue binary, stopping and
// starting its unit around the swap, reporting every phase to `progress`.
[[nodiscard]] Expected<void> run_update(std::string_view binary, const std::optional<std::string>& base_url,
                                        const ProgressSink& progress);

// The same, while `download` hears the firmware body arrive. A name of its
// own, so that `run_update` stays usable wherever an update step is expected.
[[nodiscard]] Expected<void> run_update_watching_download(std::string_view binary,
                                                          const std::optional<std::string>& base_url,
                                                          const ProgressSink& progress,
                                                          const DownloadProgress& download);

// Sets the file's permission bits to exactly 0755.
[[nodiscard]] Expected<void> chmod_bits(const std::filesystem::path& path);

}  // namespace orvex::engine
