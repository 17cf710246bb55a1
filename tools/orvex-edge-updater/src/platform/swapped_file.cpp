/*
 * Ties a file name to the device and inode behind it, so that a later mode change can tell whether
 * the name still means the same file. The caller takes the identity first and passes it back as
 * the expected one.
 */
#include "platform/swapped_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/unique_fd.hpp"

namespace orvex::platform {

Expected<FileIdentity> regular_file_identity(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return errno_error(errno);
  // lstat describes a link itself, so a symbolic link is refused here as well.
  if (!S_ISREG(metadata.st_mode)) return Error("not a regular file");
  return FileIdentity{metadata.st_dev, metadata.st_ino};
}

Expected<void> set_mode_and_sync(const std::filesystem::path& path, const FileIdentity& expected, mode_t mode) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno_error(errno);
  struct stat metadata {};
  // Checking the descriptor rather than the name means the file compared is the very file changed
  // below.
  if (::fstat(fd.get(), &metadata) != 0) return errno_error(errno);
  if (!S_ISREG(metadata.st_mode) || FileIdentity{metadata.st_dev, metadata.st_ino} != expected) {
    return Error("the file at this name is no longer the one just installed");
  }
  // An absolute mode: whatever bits the file had are replaced.
  if (::fchmod(fd.get(), mode) != 0) return errno_error(errno).with_context("chmod");
  if (files::fsync_retrying(fd.get()) != 0) return errno_error(errno).with_context("sync");
  // Closed by hand because a destructor could not return the error.
  if (fd.close() != 0) return errno_error(errno).with_context("sync");
  return {};
}

}  // namespace orvex::platform
