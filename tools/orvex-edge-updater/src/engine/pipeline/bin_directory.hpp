#pragma once

#include <filesystem>
#include <string_view>

#include "common/expected.hpp"
#include "engine/update_settings.hpp"
#include "files/file_lock.hpp"

namespace orvex::engine {

// Creates the bin directory when it is missing and refuses one the process
// may not write (a sandbox's read-only paths, a read-only mount), before
// anything is downloaded or stopped. Empty: the working directory.
[[nodiscard]] Expected<void> prepare_bin_directory(const std::filesystem::path& dir);

// Only one update of a binary runs at a time, across threads and processes:
// the lock `<bin dir>/.<binary>.lock` is held from staging until the unit
// has been started again. While another update holds it, the settings'
// lock_wait_notice is told once and the lock is waited for.
[[nodiscard]] Expected<files::FileLock> lock_binary(const std::filesystem::path& bin_dir, std::string_view binary,
                                                    const UpdateSettings& settings);

// Removes the staging files (and patches being downloaded beside them) of
// this binary that a killed or cut-off run left behind. Called with the
// binary's lock held, so none of them is in use.
void remove_stale_staging(const std::filesystem::path& bin_dir, std::string_view binary);

}  // namespace orvex::engine
