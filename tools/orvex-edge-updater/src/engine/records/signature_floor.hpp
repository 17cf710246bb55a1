#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/records/state_store.hpp"

// The version floor of signed firmware: the signature time of the build
// installed last, below which no build is taken again. A deliberate
// rollback re-signs the old build, which gives it a new time.
namespace orvex::engine {

// `<binary>.signed` in the state directory: the decimal Unix seconds of the
// installed build's signature and a line feed.
[[nodiscard]] std::string signature_time_file(std::string_view binary);

// The recorded time; nothing when no file was ever written. A file that is
// not decimal seconds (surrounding white space allowed) or is beyond any
// Unix time is an error naming it: it is never taken as "no floor".
[[nodiscard]] Expected<std::optional<std::uint64_t>> read_signature_time(const StateStore& store,
                                                                          std::string_view binary);

// Records `seconds` for `binary`, atomically, creating the state directory
// when it is missing.
[[nodiscard]] Expected<void> write_signature_time(const StateStore& store, std::string_view binary,
                                                  std::uint64_t seconds);

// The "timestamp:" field of a minisign trusted comment (tab-separated
// fields, "timestamp:<seconds>\tfile:<name>..."): nothing when there is none.
// A field that is not plain decimal seconds, or a second one, is an error
// saying what the comment holds ("a timestamp that is not ...").
[[nodiscard]] Expected<std::optional<std::uint64_t>> trusted_comment_time(std::string_view comment);

// Whether a build whose signature says `comment` may replace one signed at
// `installed` (nothing: no floor yet). Equal or newer passes; older, or no
// readable time once there is a floor, fails. The signed time, when there
// is one, to record after the install.
[[nodiscard]] Expected<std::optional<std::uint64_t>> check_signature_time(std::string_view comment,
                                                                          std::optional<std::uint64_t> installed);

}  // namespace orvex::engine
