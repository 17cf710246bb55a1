#pragma once

#include <filesystem>
#include <optional>

#include "common/expected.hpp"
#include "files/unique_fd.hpp"

namespace orvex::platform {

// The device's hold on scheduled updates: a file that a process at work
// keeps locked (flock) while it must not lose its service.
struct HoldCheck {
  // Another process holds the lock: nothing may be stopped now.
  bool held = false;
  // Not held: our own lock on the file, kept while the plan runs so the
  // process sees an update at work; empty when there is no such file.
  files::UniqueFd lock;
};

// Opens `path` (never created; a missing file is no hold) and tries its
// exclusive lock without waiting. An error when the file is there but
// cannot be opened or locked for another reason.
[[nodiscard]] Expected<HoldCheck> check_hold_file(const std::filesystem::path& path);

}  // namespace orvex::platform
