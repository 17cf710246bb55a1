/*
 * Reads the tree's index back and replaces it together with its signature. Reading keeps the exact
 * bytes beside the parsed form, because a signature covers bytes and a parsed index could not be
 * checked against it.
 */
#include "index_file.hpp"

#include "files/durable_file.hpp"
#include "new_build.hpp"
#include "tree_files.hpp"

namespace orvex::publish {

Expected<std::optional<TreeIndex>> read_tree_index(const PublishTree& tree) {
  const std::filesystem::path path = tree.index_file();
  // A tree without an index is a success with an empty optional, so callers can tell a first
  // publish from an unreadable index.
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
  // Tracks the signature file only. If writing or removing the signature fails, the function
  // returns before release.json is touched.
  FileChange change = FileChange::written;
  if (signature) {
    if (auto written = write_tree_file(tree.index_signature(), *signature); !written) return std::move(written).error();
  } else {
    // Stays `none` unless there really was an old signature to remove.
    change = FileChange::none;
    if (is_present(tree.index_signature())) {
      if (auto gone = remove_tree_file(tree.index_signature()); !gone) return std::move(gone).error();
      change = FileChange::removed;
    }
  }
  if (auto written = write_tree_file(tree.index_file(), json); !written) return std::move(written).error();
  return change;
}

}  // namespace orvex::publish
