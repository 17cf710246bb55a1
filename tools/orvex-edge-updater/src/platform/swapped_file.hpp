#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/expected.hpp"

namespace orvex::platform {

// Which file a name refers to: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file at `path`, without following a link.
[[nodiscard]] Expected<FileIdentity> regular_file_identity(const std::filesystem::path& path);

// Gives the file at `path` mode `mode` and flushes its data and metadata,
// through one descriptor opened without following a link and without
// blocking (a FIFO planted at the name cannot hang the caller), and only
// when it is still the file `expected` names.
[[nodiscard]] Expected<void> set_mode_and_sync(const std::filesystem::path& path, const FileIdentity& expected,
                                               mode_t mode);

}  // namespace orvex::platform
