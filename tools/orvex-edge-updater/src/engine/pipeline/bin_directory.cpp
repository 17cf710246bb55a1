/*
 * Readies the directory that holds the binaries and guards the files beside them. Preparation
 * creates the directory and turns down a read-only one. The per-binary lock then keeps other
 * updates of that binary out, which is what lets the cleanup delete leftover staging files by name
 * alone. An empty path stands for the working directory throughout.
 */
#include "engine/pipeline/bin_directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/pipeline/firmware_patch.hpp"
#include "engine/pipeline/firmware_staging.hpp"
#include "files/durable_file.hpp"

namespace orvex::engine {

namespace {

using files::display_path;

Expected<void> create_bin_directory(const std::filesystem::path& dir) {
  // There is nothing to create for an empty path; the writability check still runs, on ".".
  if (dir.empty()) return {};  // the working directory
  if (auto created = files::create_directories_durably(dir); !created) {
    return std::move(created).error().with_context("Failed to create bin dir " + display_path(dir));
  }
  return {};
}

Expected<void> check_writable(const std::filesystem::path& dir) {
  const std::filesystem::path checked = dir.empty() ? std::filesystem::path(".") : dir;
  // Other refusals (permissions) are reported where the staging file is written.
  if (::access(checked.c_str(), W_OK) == 0 || errno != EROFS) return {};
  return Error("the bin directory " + display_path(checked) +
               " is read-only here (a service sandbox keeps it so unless ReadWritePaths= in a drop-in names it)");
}

}  // namespace

Expected<void> prepare_bin_directory(const std::filesystem::path& dir) {
  if (auto created = create_bin_directory(dir); !created) return created;
  return check_writable(dir);
}

Expected<files::FileLock> lock_binary(const std::filesystem::path& bin_dir, std::string_view binary,
                                      const UpdateSettings& settings) {
  std::string lock_name = ".";
  lock_name.append(binary).append(".lock");
  const std::filesystem::path path = (bin_dir.empty() ? std::filesystem::path(".") : bin_dir) / lock_name;
  // The callback runs only if the lock has to be waited for, and the notice is optional, so an
  // unset one is skipped.
  auto taken = files::FileLock::acquire_saying(path, [&] {
    if (settings.lock_wait_notice) {
      settings.lock_wait_notice("waiting for another update of '" + std::string(binary) + "' to finish");
    }
  });
  if (!taken) return std::move(taken).error().with_context("lock " + display_path(path));
  return taken;
}

// Cleanup is best effort: a directory that cannot be opened gives an empty range, and a file that
// cannot be removed is passed over, so neither stops the update.
void remove_stale_staging(const std::filesystem::path& bin_dir, std::string_view binary) {
  const std::string prefix = staging_prefix(binary);
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(bin_dir.empty() ? std::filesystem::path(".") : bin_dir, error)) {
    std::string name = entry.path().filename().string();
    // With the patch suffix cut off, a partly downloaded patch is judged by the same rule as a
    // staging file.
    if (name.ends_with(PATCH_FILE_SUFFIX)) name.resize(name.size() - PATCH_FILE_SUFFIX.size());
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // Only digits may follow the stem: for path-planner, "path-planner.tmp.4711" is removed, while
    // "path-planner.tmp.old" and a bare "path-planner.tmp." stay.
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace orvex::engine
