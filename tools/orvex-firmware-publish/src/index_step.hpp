#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "index_file.hpp"
#include "signing/minisign_secret_key.hpp"

namespace orvex::publish {

struct IndexOutcome {
  ReleaseIndex index;  // the tree's index afterwards
  bool written = false;
  FileChange signature = FileChange::none;  // when written
};

// Writes `next` as the tree's index pair, signed with `key` at `now` when
// there is one; the key is wiped from memory before the pair is written.
// With `even_if_same` false, an index that tells devices what `previous`
// already tells them (and, with a key, is signed by it) is left as it is:
// its sequence, times and bytes stay, so devices fetch nothing new.
[[nodiscard]] Expected<IndexOutcome> settle_index(const PublishTree& tree, const std::optional<TreeIndex>& previous,
                                                  ReleaseIndex next, std::optional<signing::MinisignSecretKey>& key,
                                                  std::uint64_t now, bool even_if_same);

// "Index: release.json sequence 3, expires 2026-12-25 06:00:00 UTC, signed."
[[nodiscard]] std::string index_report_line(const IndexOutcome& outcome);

}  // namespace orvex::publish
