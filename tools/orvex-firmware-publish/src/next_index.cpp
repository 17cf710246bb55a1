/*
 * Computes the next index from the previous one purely in memory; whether it gets written is
 * decided by the caller.
 */
#include "next_index.hpp"

namespace orvex::publish {

namespace {

ReleaseIndex successor(const std::optional<ReleaseIndex>& previous, std::uint64_t now) {
  // Starts from a full copy, so binaries not touched this time stay listed and the expiry stays
  // unless the caller sets it.
  ReleaseIndex next = previous.value_or(ReleaseIndex{});
  next.sequence = previous ? previous->sequence + 1 : 1;
  next.published_at = now;
  return next;
}

}  // namespace

ReleaseIndex index_after_publish(const std::optional<ReleaseIndex>& previous, const std::vector<BuildReport>& builds,
                                 RolloutShare share, std::uint64_t now, std::uint64_t expires_in_days) {
  ReleaseIndex next = successor(previous, now);
  // With `now` at 1000000 and 7 days this is 1000000 + 604800 = 1604800.
  next.expires_at = now + expires_in_days * SECONDS_PER_DAY;
  for (const BuildReport& build : builds) {
    // Patches start empty and come from this report alone, so those listed before are not carried
    // over.
    IndexBinary binary{build.sha256, build.size, build.object_path, rollout_id_for(next.sequence), share, {}};
    const auto listed = next.binaries.find(build.binary);
    // The same build listed at 25 % and published again with a share of 50 % stays at 25 % under
    // its old id.
    if (listed != next.binaries.end() && listed->second.sha256 == build.sha256) {
      binary.rollout_id = listed->second.rollout_id;
      binary.rollout = listed->second.rollout;
    }
    for (const PatchReport& patch : build.patches) {
      binary.patches.emplace(patch.base_sha256, IndexPatch{patch.path, patch.size, patch.sha256});
    }
    next.binaries.insert_or_assign(build.binary, std::move(binary));
  }
  return next;
}

Expected<ReleaseIndex> index_with_rollouts(const ReleaseIndex& previous, const std::map<std::string, RolloutShare>& shares,
                                           std::uint64_t now) {
  ReleaseIndex next = successor(previous, now);
  for (const auto& [name, share] : shares) {
    const auto listed = next.binaries.find(name);
    if (listed == next.binaries.end()) {
      // `next` is a copy, so an unknown name discards the shares already set in it.
      return Error(name + " is not in " + std::string(INDEX_FILE) + ": publish a build of it first");
    }
    listed->second.rollout = share;
  }
  return next;
}

ReleaseIndex refreshed_index(const ReleaseIndex& previous, std::uint64_t now, std::uint64_t expires_in_days) {
  ReleaseIndex next = successor(previous, now);
  next.expires_at = now + expires_in_days * SECONDS_PER_DAY;
  return next;
}

// A successor's sequence differs from its predecessor's, so comparing whole indexes would never
// find them equal.
bool same_releases(const ReleaseIndex& a, const ReleaseIndex& b) { return a.binaries == b.binaries; }

}  // namespace orvex::publish
