#pragma once

#include <optional>
#include <string>

#include "common/expected.hpp"
#include "minisign/minisign.hpp"
#include "publish_build.hpp"
#include "publish_tree.hpp"
#include "release_index.hpp"

namespace orvex::publish {

// The index in a tree, as read back: what it says and its exact bytes.
struct TreeIndex {
  ReleaseIndex index;
  std::string bytes;
};

// The tree's release.json; nothing when there is none yet. One that cannot
// be read or is not an index this publisher writes is an error naming it.
[[nodiscard]] Expected<std::optional<TreeIndex>> read_tree_index(const PublishTree& tree);

// Whether the tree's release.json.minisig signs `bytes` with `signer` as
// this publisher signs the index.
[[nodiscard]] bool index_signature_is_current(const PublishTree& tree, std::string_view bytes,
                                              const minisign::MinisignPublicKey& signer);

// Writes the index pair, each file replaced whole: with `signature`, the
// signature first and release.json last of all; without one, a signature
// left from before is removed (it cannot sign the new bytes) and then
// release.json is written. Returns what became of the signature file.
[[nodiscard]] Expected<FileChange> write_index_pair(const PublishTree& tree, std::string_view json,
                                                     const std::optional<std::string>& signature);

}  // namespace orvex::publish
