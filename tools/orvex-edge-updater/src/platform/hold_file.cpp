/*
 * Tries a non-blocking exclusive flock on the path and sorts the result into free, held elsewhere
 * or error.
 */
#include "platform/hold_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "files/durable_file.hpp"

namespace orvex::platform {

Expected<HoldCheck> check_hold_file(const std::filesystem::path& path) {
  const std::string context = "cannot check the hold file " + files::display_path(path);
  // O_NONBLOCK: a FIFO put there does not block the open.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Only a missing path means no hold; a symlink fails the open through O_NOFOLLOW and is an
    // error.
    if (errno == ENOENT) return HoldCheck{};
    return errno_error(errno).with_context(context);
  }
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // Closing this descriptor drops the lock, so it moves out with the result.
  if (locked == 0) return HoldCheck{false, std::move(fd)};
  if (errno == EWOULDBLOCK) return HoldCheck{true, {}};
  return errno_error(errno).with_context(context);
}

}  // namespace orvex::platform
