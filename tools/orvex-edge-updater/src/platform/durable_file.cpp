/*
 * Puts new content in place of a file in steps that survive a crash: the bytes are written and
 * synced under a staging path, a rename gives them the final name, and a directory sync makes that
 * name last. The calls must run in that order, stopping at the first error. Failures come back as
 * errno errors, and a failed write leaves its partial staging file behind.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/unicode.hpp"
#include "platform/unique_fd.hpp"

namespace orvex::platform {

namespace {

int fsync_retrying(int fd) {
  int result = 0;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

Expected<void> sync_opened(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  if (fsync_retrying(fd.get()) != 0) return errno_error(errno);
  if (fd.close() != 0) return errno_error(errno);
  return {};
}

}  // namespace

Expected<void> write_staging_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  // Unlinking first avoids writing through a leftover symlink or hard link. A failed removal is
  // ignored, since the open below reports a path it cannot use.
  std::filesystem::remove(path, ignored);

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno_error(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // A write may take only part: with 10 bytes left and 4 written, the next pass sends 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  // The data must be on disk before the rename can make it the installed file.
  if (fsync_retrying(fd.get()) != 0) return errno_error(errno);
  if (fd.close() != 0) return errno_error(errno);
  return {};
}

Expected<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return {};
}

Expected<void> sync_directory(const std::filesystem::path& directory) {
  // An empty name is the working directory, as it is for the joined paths.
  return sync_opened(directory.empty() ? std::filesystem::path(".") : directory, O_RDONLY | O_DIRECTORY);
}

Expected<void> sync_file(const std::filesystem::path& path) { return sync_opened(path, O_RDONLY); }

std::string display_path(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace orvex::platform
