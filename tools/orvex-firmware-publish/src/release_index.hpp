#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::publish {

// A rollout share in hundredths of a percent: 0 (nobody) to 10000 (every
// device), so "12.5" is 1250 and compares exactly.
using RolloutShare = std::uint32_t;
inline constexpr RolloutShare FULL_ROLLOUT = 10000;

// "0" to "100" with at most two decimals ("12.5", "0.25"); nothing for
// anything else (signs, exponents, spaces, a third decimal).
[[nodiscard]] std::optional<RolloutShare> parse_rollout_percent(std::string_view text);
// The shortest decimal text of a share: 10000 -> "100", 1250 -> "12.5".
[[nodiscard]] std::string rollout_percent_text(RolloutShare share);

struct IndexPatch {
  std::string path;  // relative to the tree
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const IndexPatch&) const = default;
};

struct IndexBinary {
  std::string sha256;
  std::uint64_t size = 0;
  std::string object;  // relative to the tree
  std::string rollout_id;
  RolloutShare rollout = FULL_ROLLOUT;
  std::map<std::string, IndexPatch> patches;  // by the sha256 of the build they start from
  bool operator==(const IndexBinary&) const = default;
};

// release.json: the one signed list of every binary's published build.
struct ReleaseIndex {
  std::uint64_t sequence = 0;
  std::uint64_t published_at = 0;  // unix seconds
  std::uint64_t expires_at = 0;    // unix seconds
  std::map<std::string, IndexBinary> binaries;  // by catalogue name
  bool operator==(const ReleaseIndex&) const = default;
};

inline constexpr std::string_view INDEX_FILE = "release.json";
inline constexpr std::uint64_t INDEX_FORMAT = 1;
// An index lists a handful of binaries with a few patches each.
inline constexpr std::uint64_t MAX_INDEX_BYTES = 1024 * 1024;

// Compact JSON, keys in a fixed order, no line feed at the end.
[[nodiscard]] std::string index_json(const ReleaseIndex& index);

// Reads back an index this publisher wrote; anything else (another format,
// a binary outside the catalogue, a path out of the tree, a bad number) is
// an error saying where.
[[nodiscard]] Expected<ReleaseIndex> parse_index_json(std::string_view text);

// The rollout id shared by the builds of the publish that writes index
// `sequence`.
[[nodiscard]] std::string rollout_id_for(std::uint64_t sequence);

}  // namespace orvex::publish
