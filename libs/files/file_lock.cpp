/*
 * Takes an exclusive flock on a lock file, created when absent, and returns the open descriptor
 * inside a FileLock; closing that descriptor releases the lock. The entry points differ in how
 * they treat a lock that is held: report it, wait, or announce the wait first.
 */
#include "files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace orvex::files {

namespace {

Expected<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  // Never through a link: the lock file lives in a directory others may
  // write to.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_error(errno);
  return fd;
}

}  // namespace

Expected<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::move(fd).error();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(*fd)));
  if (errno == EWOULDBLOCK) return std::optional<FileLock>();
  return errno_error(errno);
}

Expected<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::move(fd).error();
  while (::flock(fd->get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait, which then starts again; other errors end it.
    if (errno != EINTR) return errno_error(errno);
  }
  return FileLock(std::move(*fd));
}

Expected<FileLock> FileLock::acquire_saying(const std::filesystem::path& path, const std::function<void()>& on_wait) {
  auto free = try_acquire(path);
  if (!free) return std::move(free).error();
  if (*free) return std::move(**free);
  if (on_wait) on_wait();
  // This opens the file anew and competes again. The lock may have been freed meanwhile, so a call
  // to `on_wait` does not prove that there was a wait.
  return acquire(path);
}

}  // namespace orvex::files
