#include "index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "files/durable_file.hpp"
#include "new_build.hpp"
#include "tree_files.hpp"

namespace orvex::publish {

namespace {

// The modification time of `path` in whole seconds; nothing when it cannot be had.
std::optional<time_t> modified_second(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mtim.tv_sec;
}

// Static servers make the index's ETag and Last-Modified from its size and
// modification second (nginx: "<mtime>-<size>"). An index rewritten within
// the second of the one before, with the same length (a rollout moved from
// 25 to 50 %), would look unchanged to a device's conditional request, which
// would keep the old one. So the new index's second is always later.
Expected<void> keep_modified_second_ahead(const std::filesystem::path& path, std::optional<time_t> before) {
  const auto now = modified_second(path);
  if (!before || !now || *now > *before) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, {*before + 1, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return Error(std::strerror(errno)).with_context("cannot set the modification time of " + files::display_path(path));
  }
  return {};
}

}  // namespace

Expected<std::optional<TreeIndex>> read_tree_index(const PublishTree& tree) {
  const std::filesystem::path path = tree.index_file();
  if (!is_present(path)) return std::optional<TreeIndex>();
  auto bytes = read_whole_file(path.string(), MAX_INDEX_BYTES);
  if (!bytes) return std::move(bytes).error().with_context("cannot read " + files::display_path(path));
  auto index = parse_index_json(*bytes);
  if (!index) return std::move(index).error().with_context("cannot use " + files::display_path(path));
  return std::optional<TreeIndex>(TreeIndex{std::move(*index), std::move(*bytes)});
}

bool index_signature_is_current(const PublishTree& tree, std::string_view bytes,
                                const minisign::MinisignPublicKey& signer) {
  return signature_is_current(tree.index_signature(), INDEX_FILE, bytes, signer);
}

Expected<FileChange> write_index_pair(const PublishTree& tree, std::string_view json,
                                      const std::optional<std::string>& signature) {
  FileChange change = FileChange::written;
  const auto index_before = modified_second(tree.index_file());
  if (signature) {
    if (auto written = write_tree_file(tree.index_signature(), *signature); !written) return std::move(written).error();
  } else {
    change = FileChange::none;
    if (is_present(tree.index_signature())) {
      if (auto gone = remove_tree_file(tree.index_signature()); !gone) return std::move(gone).error();
      change = FileChange::removed;
    }
  }
  if (auto written = write_tree_file(tree.index_file(), json); !written) return std::move(written).error();
  if (auto ahead = keep_modified_second_ahead(tree.index_file(), index_before); !ahead) {
    return std::move(ahead).error();
  }
  return change;
}

}  // namespace orvex::publish
