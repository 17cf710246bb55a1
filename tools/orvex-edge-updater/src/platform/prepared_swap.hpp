#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/expected.hpp"
#include "files/unique_fd.hpp"

namespace orvex::platform {

// The descriptors that a swap's rename and the flushes making it durable
// use, opened before the swap begins (while descriptors are plentiful): once
// the rename is done, no step after it can fail for want of a descriptor,
// and a swap that succeeded is never reported as failed.
class PreparedSwap {
 public:
  // Opens the bin directory and the staging file (without following a link
  // and without blocking).
  [[nodiscard]] static Expected<PreparedSwap> open(const std::filesystem::path& staging,
                                                   const std::filesystem::path& bin_dir);

  // Renames the staging file over `target` (in the same directory), when
  // its name still refers to the file opened.
  [[nodiscard]] Expected<void> rename_over(const std::filesystem::path& target) const;
  // Flushes the bin directory's entries, making a rename in it durable.
  [[nodiscard]] Expected<void> sync_directory() const;
  // Gives the file opened `mode` and flushes its data and metadata.
  [[nodiscard]] Expected<void> set_mode_and_sync(mode_t mode) const;

 private:
  PreparedSwap(std::filesystem::path staging, files::UniqueFd directory, files::UniqueFd file)
      : staging_(std::move(staging)), directory_(std::move(directory)), file_(std::move(file)) {}

  std::filesystem::path staging_;
  files::UniqueFd directory_;
  files::UniqueFd file_;
};

}  // namespace orvex::platform
