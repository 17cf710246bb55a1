#include "files/durable_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <limits>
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

// Gives the fresh file at `path` its mode (whatever the umask took away),
// writes `text` and flushes both to disk; an error names the step and file.
Expected<void> fill_new_file(UniqueFd fd, std::string_view text, mode_t mode, const std::filesystem::path& path) {
  const std::string shown = display_path(path);
  if (::fchmod(fd.get(), mode) != 0) return errno_error(errno).with_context("chmod " + shown);
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).with_context("write " + shown);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  if (fsync_retrying(fd.get()) != 0) return errno_error(errno).with_context("sync " + shown);
  if (fd.close() != 0) return errno_error(errno).with_context("close " + shown);
  return {};
}

// Makes the file executable, writes `bytes` and flushes both to disk before
// closing, all through the one descriptor: once renamed into place the file
// is complete and runnable even after a power cut.
Expected<void> write_executable(UniqueFd fd, std::string_view bytes, const std::filesystem::path& path) {
  return fill_new_file(std::move(fd), bytes, EXECUTABLE_MODE, path);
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

constexpr std::string_view WRITER_MARK = ".new.";

bool all_digits(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process and thread of "<pid>.<tid>.<count>", the end of a writer's
// file name; nothing for any other text.
std::optional<std::pair<std::string, std::string>> parse_writer_ids(std::string_view ids) {
  const std::size_t first = ids.find('.');
  const std::size_t second = first == std::string_view::npos ? first : ids.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view pid = ids.substr(0, first);
  const std::string_view tid = ids.substr(first + 1, second - first - 1);
  // Process and thread ids have at most 10 digits, a count at most 20.
  if (!all_digits(pid, 10) || !all_digits(tid, 10) || !all_digits(ids.substr(second + 1), 20)) return std::nullopt;
  return std::pair{std::string(pid), std::string(tid)};
}

// Whether the writing thread may still be alive: a file it is writing is
// not stale. A process that exists but whose threads this one cannot see
// (another user's, with /proc hidden) counts as alive.
bool writer_alive(const std::pair<std::string, std::string>& writer) {
  const long pid = std::stol(writer.first);
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  std::error_code error;
  const std::filesystem::path process = "/proc/" + writer.first;
  if (!std::filesystem::exists(process / "task", error)) return true;
  return std::filesystem::exists(process / "task" / writer.second, error) || error;
}

bool stale_ids(std::string_view ids) {
  const auto writer = parse_writer_ids(ids);
  return writer && !writer_alive(*writer);
}

}  // namespace

bool is_stale_writer_file(std::string_view file_name) {
  const std::size_t mark = file_name.rfind(WRITER_MARK);
  if (!file_name.starts_with('.') || mark == std::string_view::npos || mark < 2) return false;
  return stale_ids(file_name.substr(mark + WRITER_MARK.size()));
}

void remove_stale_writer_files(const std::filesystem::path& directory, std::string_view name) {
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  std::string prefix = ".";
  prefix.append(name).append(WRITER_MARK);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string file_name = entry.path().filename().string();
    if (!file_name.starts_with(prefix) || !stale_ids(std::string_view(file_name).substr(prefix.size()))) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

void remove_all_stale_writer_files(const std::filesystem::path& directory) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory.empty() ? std::filesystem::path(".") : directory, error)) {
    if (!is_stale_writer_file(entry.path().filename().string())) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

Expected<void> replace_file(const std::filesystem::path& directory, std::string_view name, std::string_view text,
                            mode_t mode) {
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  // What a writer cut off by a crash left; the rename below flushes the
  // directory, and with it these removals.
  remove_stale_writer_files(dir, name);
  std::filesystem::path fresh;
  UniqueFd fd;
  for (int attempt = 0; attempt < NAME_ATTEMPTS && !fd.valid(); ++attempt) {
    fresh = dir / writer_file_name(name);
    fd = UniqueFd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return errno_error(errno);
  }
  if (!fd.valid()) return errno_error(EEXIST);
  // Each failure names its step and file: a failed flush means nothing of
  // this file is known to be on disk, and the hidden file is dropped.
  std::error_code ignored;
  if (auto written = fill_new_file(std::move(fd), text, mode, fresh); !written) {
    std::filesystem::remove(fresh, ignored);
    return written;
  }
  const std::filesystem::path target = dir / std::string(name);
  if (auto renamed = rename_file(fresh, target); !renamed) {
    std::filesystem::remove(fresh, ignored);
    return std::move(renamed).error().with_context("rename " + display_path(fresh) + " -> " + display_path(target));
  }
  if (auto synced = sync_directory(dir); !synced) {
    return std::move(synced).error().with_context("sync directory " + display_path(dir));
  }
  return {};
}

Expected<void> write_staging_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  // A fresh file only: a link planted at this name is not followed, and a
  // file another call is writing under the same name is not shared.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error(errno);
  auto written = write_executable(std::move(fd), bytes, path);
  // Nothing can use a partial file, and each one left would keep a full
  // disk full.
  if (!written) std::filesystem::remove(path, ignored);
  return written;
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
