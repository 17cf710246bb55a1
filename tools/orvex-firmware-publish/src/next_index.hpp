#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "publish_build.hpp"
#include "release_index.hpp"

namespace orvex::publish {

inline constexpr std::uint64_t SECONDS_PER_DAY = 86400;

// The index after a publish: `previous` (none for the tree's first) with
// the binaries of `builds`. A build that is not the one `previous` lists
// gets a new rollout, `share` under the id of the new sequence, shared by
// every new build of this publish; a build already listed keeps its
// rollout. Expires `expires_in_days` after `now`. The sequence is one above
// `previous`'s.
[[nodiscard]] ReleaseIndex index_after_publish(const std::optional<ReleaseIndex>& previous,
                                               const std::vector<BuildReport>& builds, RolloutShare share,
                                               std::uint64_t now, std::uint64_t expires_in_days);

// `previous` with the rollout shares of `shares` (by binary), its rollout
// ids and expiry kept. A binary that `previous` does not list is an error
// and nothing is made.
[[nodiscard]] Expected<ReleaseIndex> index_with_rollouts(const ReleaseIndex& previous,
                                                         const std::map<std::string, RolloutShare>& shares,
                                                         std::uint64_t now);

// `previous` as it is, written again to expire `expires_in_days` after `now`.
[[nodiscard]] ReleaseIndex refreshed_index(const ReleaseIndex& previous, std::uint64_t now,
                                           std::uint64_t expires_in_days);

// Whether two indexes tell a device the same: the same builds, objects,
// patches and rollouts (sequence and times aside).
[[nodiscard]] bool same_releases(const ReleaseIndex& a, const ReleaseIndex& b);

}  // namespace orvex::publish
