#include "files/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "files/unique_fd.hpp"

namespace orvex::files {

namespace {


Expected<void> sync_opened(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  if (fsync_retrying(fd.get()) != 0) return errno_error(errno);
  if (fd.close() != 0) return errno_error(errno);
  return {};
}

// Gives the fresh file its mode (whatever the umask took away), writes
// `text` and flushes both to disk.
Expected<void> fill_new_file(UniqueFd fd, std::string_view text, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return errno_error(errno);
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  if (fsync_retrying(fd.get()) != 0) return errno_error(errno);
  if (fd.close() != 0) return errno_error(errno);
  return {};
}

// Makes the file executable, writes `bytes` and flushes both to disk before
// closing, all through the one descriptor: once renamed into place the file
// is complete and runnable even after a power cut.
Expected<void> write_executable(UniqueFd fd, std::string_view bytes) {
  return fill_new_file(std::move(fd), bytes, EXECUTABLE_MODE);
}

// ".<name>.new.<pid>.<thread>.<count>": no other living writer has this
// name; the count tells apart one thread's attempts.
std::string writer_file_name(std::string_view name) {
  static std::atomic<unsigned long> count{0};
  std::string fresh = ".";
  fresh.append(name)
      .append(".new.")
      .append(std::to_string(::getpid()))
      .append(".")
      .append(std::to_string(::gettid()))
      .append(".")
      .append(std::to_string(count.fetch_add(1, std::memory_order_relaxed)));
  return fresh;
}

// A name left by a dead writer (a reused process and thread id) is skipped
// for the next count; a few tries are plenty.
constexpr int NAME_ATTEMPTS = 8;

}  // namespace

Expected<void> replace_file(const std::filesystem::path& directory, std::string_view name, std::string_view text,
                            mode_t mode) {
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  std::filesystem::path fresh;
  UniqueFd fd;
  for (int attempt = 0; attempt < NAME_ATTEMPTS && !fd.valid(); ++attempt) {
    fresh = dir / writer_file_name(name);
    fd = UniqueFd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return errno_error(errno);
  }
  if (!fd.valid()) return errno_error(EEXIST);
  std::error_code ignored;
  if (auto written = fill_new_file(std::move(fd), text, mode); !written) {
    std::filesystem::remove(fresh, ignored);
    return written;
  }
  if (auto renamed = rename_file(fresh, dir / std::string(name)); !renamed) {
    std::filesystem::remove(fresh, ignored);
    return renamed;
  }
  return sync_directory(dir);
}

Expected<void> write_staging_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  // A fresh file only: a link planted at this name is not followed, and a
  // file another call is writing under the same name is not shared.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error(errno);
  auto written = write_executable(std::move(fd), bytes);
  // Nothing can use a partial file, and each one left would keep a full
  // disk full.
  if (!written) std::filesystem::remove(path, ignored);
  return written;
}

Expected<void> replace_file_through(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                    std::string_view bytes, mode_t mode) {
  const auto written = [&]() -> Expected<void> {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno_error(errno);
    if (auto filled = fill_new_file(std::move(fd), bytes, mode); !filled) return filled;
    return rename_file(temporary, path);
  }();
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  return sync_directory(path.parent_path());
}

Expected<void> create_directories_durably(const std::filesystem::path& directory) {
  std::filesystem::path wanted = directory;
  if (!wanted.empty() && !wanted.has_filename()) wanted = wanted.parent_path();  // a trailing '/'
  std::error_code error;
  std::vector<std::filesystem::path> missing;
  for (auto dir = wanted; !dir.empty() && !std::filesystem::exists(dir, error); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  std::filesystem::create_directories(wanted, error);
  if (error) return Error(error.message());
  // Each new directory's entry lives in its parent, outermost first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto synced = sync_directory(it->parent_path()); !synced) {
      return std::move(synced).error().with_context("sync directory " + display_path(it->parent_path()));
    }
  }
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

}  // namespace orvex::files
