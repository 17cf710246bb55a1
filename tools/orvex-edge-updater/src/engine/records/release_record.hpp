#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/records/state_store.hpp"

namespace orvex::engine {

// The release index accepted last, as it came: its bytes, the ETag it came
// with (for the next conditional request) and its signature (empty when
// none was checked), kept in one file so they always belong together.
struct KeptReleaseIndex {
  std::string bytes;
  std::string etag;
  std::string signature;
};

inline constexpr std::string_view KEPT_RELEASE_FILE = "release-index.json";
inline constexpr std::string_view RELEASE_CHECK_FILE = "release-check.json";

// Nothing when no index was accepted yet; an error naming the file when it
// cannot be read or is damaged (it is the version floor: never ignored).
[[nodiscard]] Expected<std::optional<KeptReleaseIndex>> read_kept_release_index(const StateStore& store);
[[nodiscard]] Expected<void> keep_release_index(const StateStore& store, const KeptReleaseIndex& kept);

// What a check saw of one binary: the build the index names (empty when
// the binary is not in it) and what became of it: "unchanged",
// "not_published", "held_back" or "fetched".
struct ReleaseCheckBinary {
  std::string sha256;
  std::string outcome;
  friend bool operator==(const ReleaseCheckBinary&, const ReleaseCheckBinary&) = default;
};

// What the last check (a plan or --check) saw of the index.
struct ReleaseCheck {
  std::int64_t checked_unix = 0;
  std::uint64_t sequence = 0;
  std::int64_t expires_unix = 0;
  std::map<std::string, ReleaseCheckBinary> binaries;
  friend bool operator==(const ReleaseCheck&, const ReleaseCheck&) = default;
};

[[nodiscard]] std::string release_check_text(const ReleaseCheck& check);
// Nothing for a text that is not such a record.
[[nodiscard]] std::optional<ReleaseCheck> parse_release_check(std::string_view text);

// Nothing when there is no record or it cannot be read.
[[nodiscard]] std::optional<ReleaseCheck> read_release_check(const StateStore& store);
[[nodiscard]] Expected<void> write_release_check(const StateStore& store, const ReleaseCheck& check);

}  // namespace orvex::engine
