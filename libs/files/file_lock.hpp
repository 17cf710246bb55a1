#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "common/expected.hpp"
#include "files/unique_fd.hpp"

namespace orvex::files {

// An exclusive advisory lock (flock) on a lock file, held until destroyed.
// Each lock opens the file anew, so two locks on one file exclude each other
// between threads of one process as well as between processes.
class FileLock {
 public:
  // Takes the lock when it is free; `nothing` when another holder has it.
  [[nodiscard]] static Expected<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);
  // Waits for the lock as long as it takes.
  [[nodiscard]] static Expected<FileLock> acquire(const std::filesystem::path& path);
  // Takes the lock at once when it is free; otherwise calls `on_wait` (to
  // say that we wait; it may be empty) and waits as long as it takes.
  [[nodiscard]] static Expected<FileLock> acquire_saying(const std::filesystem::path& path,
                                                         const std::function<void()>& on_wait);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace orvex::files
