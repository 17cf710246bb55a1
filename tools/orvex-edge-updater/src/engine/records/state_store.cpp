#include "engine/records/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/durable_file.hpp"
#include "files/small_file.hpp"
#include "files/unique_fd.hpp"

namespace orvex::engine {

namespace {

using files::display_path;

// Far above any record written here; a larger file is not one of ours.
constexpr std::size_t MAX_STATE_FILE_BYTES = 256 * 1024;
constexpr mode_t STATE_DIR_MODE = 0750;
constexpr mode_t STATE_FILE_MODE = 0640;

}  // namespace

std::filesystem::path StateStore::dir_itself() const {
  if (!dir_.empty() && !dir_.has_filename()) return dir_.parent_path();  // a trailing '/'
  return dir_;
}

Expected<void> StateStore::prepare() const {
  const std::string context = "state directory " + display_path(dir_);
  const std::filesystem::path dir = dir_itself();
  std::error_code error;
  if (!std::filesystem::exists(dir, error)) {
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty()) {
      if (auto created = files::create_directories_durably(parent); !created) {
        return std::move(created).error().with_context("cannot create " + context);
      }
    }
    // Another run may be creating it at the same moment: whoever makes it
    // sets its mode, and for the other one it is simply there.
    if (::mkdir(dir.c_str(), STATE_DIR_MODE) == 0) {
      if (::chmod(dir.c_str(), STATE_DIR_MODE) != 0) return errno_error(errno).with_context("cannot create " + context);
      if (auto synced = files::sync_directory(parent); !synced) {
        return std::move(synced).error().with_context("cannot create " + context);
      }
    } else if (errno != EEXIST) {
      return errno_error(errno).with_context("cannot create " + context);
    }
  }
  if (auto usable = check_existing(); !usable) return usable;
  // A record that is never written again (a swap's, once the health window
  // is off) would otherwise keep what a cut-off writer left of it for good.
  files::remove_all_stale_writer_files(dir);
  return {};
}

Expected<void> StateStore::check_existing() const {
  const std::string context = "state directory " + display_path(dir_);
  std::error_code error;
  if (!std::filesystem::is_directory(dir_, error)) return Error("not a directory").with_context(context + " is not usable");
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) return errno_error(errno).with_context(context + " is not writable");
  return {};
}

Expected<void> StateStore::usable() const {
  std::error_code error;
  std::filesystem::path dir = dir_itself();
  if (std::filesystem::exists(dir, error)) return check_existing();
  // Missing: it can be made when its nearest existing ancestor is a
  // directory this process may write.
  for (dir = dir.parent_path(); !dir.empty() && !std::filesystem::exists(dir, error); dir = dir.parent_path()) {
    if (dir == dir.parent_path()) break;
  }
  const std::filesystem::path ancestor = dir.empty() ? std::filesystem::path(".") : dir;
  const std::string context = "cannot create state directory " + display_path(dir_);
  if (!std::filesystem::is_directory(ancestor, error)) return errno_error(ENOTDIR).with_context(context);
  if (::access(ancestor.c_str(), W_OK | X_OK) != 0) return errno_error(errno).with_context(context);
  return {};
}

Expected<std::optional<std::string>> StateStore::read(std::string_view name) const {
  const std::filesystem::path path = path_of(name);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::optional<std::string>();
  auto file = files::read_small_file(path.string(), MAX_STATE_FILE_BYTES);
  if (!file) return std::move(file).error().with_context("cannot read " + display_path(path));
  return std::optional<std::string>(std::move(file->bytes));
}

Expected<void> StateStore::write(std::string_view name, std::string_view text) const {
  if (auto replaced = files::replace_file(dir_, name, text, STATE_FILE_MODE); !replaced) {
    return std::move(replaced).error().with_context("cannot write " + display_path(path_of(name)));
  }
  return {};
}

Expected<void> StateStore::remove(std::string_view name) const {
  const std::filesystem::path path = path_of(name);
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error) {
    return Error(error.message()).with_context("cannot remove " + display_path(path));
  }
  if (auto synced = files::sync_directory(dir_); !synced) {
    return std::move(synced).error().with_context("cannot remove " + display_path(path));
  }
  return {};
}

}  // namespace orvex::engine
