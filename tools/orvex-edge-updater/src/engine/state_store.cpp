/*
 * Stores small named texts as files in one directory, so that a reader finds the old text or the
 * new one and not a mixture. A write fills a hidden file beside the record, flushes it, renames it
 * over the record and flushes the directory. Reads and removals work on the final name. Nothing
 * but prepare() creates the directory, so it has to run before the first write.
 */
#include "engine/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/staging_suffix.hpp"
#include "platform/durable_file.hpp"
#include "platform/small_file.hpp"
#include "platform/unique_fd.hpp"

namespace orvex::engine {

namespace {

using platform::display_path;

// Far above any record written here; a larger file is not one of ours.
constexpr std::size_t MAX_STATE_FILE_BYTES = 256 * 1024;
// Set by chmod after the directory is created, so the umask does not narrow it.
constexpr mode_t STATE_DIR_MODE = 0750;
// Passed to open, so the umask applies: under 027 a record gets 0640, under 077 it gets 0600.
constexpr mode_t STATE_FILE_MODE = 0640;

Expected<void> write_new_file(const std::filesystem::path& path, std::string_view text) {
  // O_EXCL turns a name that already exists into an error instead of writing into that file.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, STATE_FILE_MODE));
  if (!fd.valid()) return errno_error(errno);
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // A write may take fewer bytes than it was given: with 100 left and 60 taken, the next round
    // starts at the last 40.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must be on disk before the caller renames the file, or a power cut could leave the
  // record's name on an empty or partial file.
  if (platform::fsync_retrying(fd.get()) != 0) return errno_error(errno);
  // Some file systems report a failed write only at close.
  if (fd.close() != 0) return errno_error(errno);
  return {};
}

}  // namespace

Expected<void> StateStore::prepare() const {
  const std::string context = "state directory " + display_path(dir_);
  std::error_code error;
  if (!std::filesystem::exists(dir_, error)) {
    if (auto created = platform::create_directories_durably(dir_); !created) {
      return std::move(created).error().with_context("cannot create " + context);
    }
    // Only a directory created here gets this mode; one that was already there keeps its own.
    if (::chmod(dir_.c_str(), STATE_DIR_MODE) != 0) return errno_error(errno).with_context("cannot create " + context);
  }
  if (!std::filesystem::is_directory(dir_, error)) return Error("not a directory").with_context(context + " is not usable");
  // Creating, renaming and removing entries needs both write and search permission on the
  // directory.
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) return errno_error(errno).with_context(context + " is not writable");
  return {};
}

Expected<std::optional<std::string>> StateStore::read(std::string_view name) const {
  const std::filesystem::path path = path_of(name);
  std::error_code error;
  // The link itself is examined, so a dangling symlink goes on to the reader below and does not
  // pass for a missing record.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::optional<std::string>();
  auto file = platform::read_small_file(path.string(), MAX_STATE_FILE_BYTES);
  if (!file) return std::move(file).error().with_context("cannot read " + display_path(path));
  return std::optional<std::string>(std::move(file->bytes));
}

Expected<void> StateStore::write(std::string_view name, std::string_view text) const {
  const std::filesystem::path path = path_of(name);
  // A hidden name of its own until it is complete.
  std::string fresh_name = ".";
  fresh_name.append(name).append(".new.").append(staging_suffix().decimal());
  // In the same directory, because a rename cannot cross file systems.
  const std::filesystem::path fresh = dir_ / fresh_name;
  if (auto written = write_new_file(fresh, text); !written) {
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return std::move(written).error().with_context("cannot write " + display_path(path));
  }
  if (auto renamed = platform::rename_file(fresh, path); !renamed) {
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return std::move(renamed).error().with_context("cannot write " + display_path(path));
  }
  // A failure here comes after the rename: readers already see the new text, but a power cut may
  // bring the old one back.
  if (auto synced = platform::sync_directory(dir_); !synced) {
    return std::move(synced).error().with_context("cannot write " + display_path(path));
  }
  return {};
}

Expected<void> StateStore::remove(std::string_view name) const {
  const std::filesystem::path path = path_of(name);
  std::error_code error;
  // A record that does not exist gives false without an error, so removing it twice succeeds.
  if (!std::filesystem::remove(path, error) && error) {
    return Error(error.message()).with_context("cannot remove " + display_path(path));
  }
  if (auto synced = platform::sync_directory(dir_); !synced) {
    return std::move(synced).error().with_context("cannot remove " + display_path(path));
  }
  return {};
}

}  // namespace orvex::engine
