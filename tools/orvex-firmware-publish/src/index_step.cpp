/*
 * Decides whether the index has to be written at all, signs and writes it if so, and words the
 * result for the report.
 */
#include "index_step.hpp"

#include "next_index.hpp"
#include "report_table.hpp"
#include "signing/minisign_signing.hpp"
#include "tree_files.hpp"

namespace orvex::publish {

Expected<IndexOutcome> settle_index(const PublishTree& tree, const std::optional<TreeIndex>& previous,
                                    ReleaseIndex next, std::optional<signing::MinisignSecretKey>& key,
                                    std::uint64_t now, bool even_if_same) {
  // Without a key the signature is not looked at. With one, a missing signature or one by another
  // key forces a write: the same builds at sequence 4 stay at 4 when already signed by this key,
  // and otherwise go out as 5.
  if (!even_if_same && previous && same_releases(previous->index, next) &&
      (!key || index_signature_is_current(tree, previous->bytes, key->public_key()))) {
    key.reset();
    return IndexOutcome{previous->index, false, FileChange::none};
  }
  // Made once, since the bytes written must be exactly those signed.
  const std::string json = index_json(next);
  std::optional<std::string> signature;
  if (key) {
    auto made = signing::sign_minisign_prehashed(*key, json, signature_comment(INDEX_FILE, now), untrusted_comment(*key));
    // Reset before the result is checked, so the key is also dropped when signing fails.
    key.reset();
    if (!made) return std::move(made).error().with_context("cannot sign " + std::string(INDEX_FILE));
    signature = std::move(*made);
  }
  auto change = write_index_pair(tree, json, signature);
  if (!change) return std::move(change).error();
  return IndexOutcome{std::move(next), true, *change};
}

std::string index_report_line(const IndexOutcome& outcome) {
  std::string line = "Index: " + std::string(INDEX_FILE) + (outcome.written ? "" : " unchanged") + ", sequence " +
                     std::to_string(outcome.index.sequence) + ", expires " +
                     utc_time_text(outcome.index.expires_at);
  // For an unchanged index `signature` is just `none`, which says nothing about whether a
  // signature exists, so it is left out.
  if (outcome.written) line += signature_text(outcome.signature);
  return line + ".\n";
}

}  // namespace orvex::publish
