#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/expected.hpp"

namespace orvex::files {

// The SHA-256 of `bytes`, in lower-case hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// What is known of one installed file, read from the file itself.
struct FileFacts {
  std::uint64_t size_bytes = 0;
  std::int64_t modified_unix = 0;
  std::string sha256;  // lower-case hex
};

// The SHA-256 of files, computed once per version of each file: a file is
// read again only when its device, inode, size or modification time
// (nanoseconds) changed, so a file replaced by another of the same size and
// time (a rename over it) is still seen. Safe to use from several threads.
class FileDigestCache {
 public:
  // Nothing when there is no regular file at `path` (a missing file, a
  // directory, a dangling link); an error when one is there but cannot be
  // read.
  [[nodiscard]] Expected<std::optional<FileFacts>> facts(const std::filesystem::path& path);

  // How many files were hashed so far (each version counted once).
  [[nodiscard]] std::uint64_t files_hashed() const;

 private:
  struct Entry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    std::string sha256;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t files_hashed_ = 0;
};

}  // namespace orvex::files
