/*
 * Holds a swap's directory and staging file open from before the rename until the last flush. The
 * rename works on names, after comparing the staging name with the open file; the mode change and
 * both flushes work on the descriptors, so they still reach the same file once it has its new
 * name.
 */
#include "platform/prepared_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/durable_file.hpp"

namespace orvex::platform {

using files::display_path;
using files::fsync_retrying;
using files::UniqueFd;

Expected<PreparedSwap> PreparedSwap::open(const std::filesystem::path& staging, const std::filesystem::path& bin_dir) {
  // A bare file name has an empty parent path, which open() would refuse; it means the current
  // directory.
  const std::filesystem::path dir = bin_dir.empty() ? std::filesystem::path(".") : bin_dir;
  UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return errno_error(errno).with_context("open bin dir " + display_path(dir));
  UniqueFd file(::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return errno_error(errno).with_context("open " + display_path(staging));
  struct stat metadata {};
  if (::fstat(file.get(), &metadata) != 0) return errno_error(errno).with_context("metadata " + display_path(staging));
  // Non-blocking open lets a FIFO or a device get this far, so the type is checked on the
  // descriptor.
  if (!S_ISREG(metadata.st_mode)) return Error("not a regular file").with_context("open " + display_path(staging));
  return PreparedSwap(staging, std::move(directory), std::move(file));
}

Expected<void> PreparedSwap::rename_over(const std::filesystem::path& target) const {
  struct stat opened {};
  struct stat named {};
  if (::fstat(file_.get(), &opened) != 0 || ::lstat(staging_.c_str(), &named) != 0) return errno_error(errno);
  // Inode numbers are unique only within one file system, so the device must match too.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return Error("the staging file was replaced after it was checked");
  }
  return files::rename_file(staging_, target);
}

Expected<void> PreparedSwap::sync_directory() const {
  if (fsync_retrying(directory_.get()) != 0) return errno_error(errno);
  return {};
}

Expected<void> PreparedSwap::set_mode_and_sync(mode_t mode) const {
  // An absolute mode: whatever bits the file had are replaced.
  if (::fchmod(file_.get(), mode) != 0) return errno_error(errno).with_context("chmod");
  if (fsync_retrying(file_.get()) != 0) return errno_error(errno).with_context("sync");
  return {};
}

}  // namespace orvex::platform
