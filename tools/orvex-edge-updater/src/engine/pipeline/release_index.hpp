#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::engine {

// The release index a publisher writes beside its builds ("release.json"):
// one signed snapshot of every published build, read as untrusted input.
inline constexpr std::string_view RELEASE_INDEX_NAME = "release.json";
// Far more than an index of the whole catalogue with its patches needs.
inline constexpr std::size_t MAX_RELEASE_INDEX_BYTES = 256 * 1024;

// A patch from one installed build to the published one.
struct PublishedPatch {
  // Relative to the base URL, checked to stay below it.
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// Which share of the fleet gets a build: devices whose bucket for `id` is
// below `hundredths` (percent x 100, 0..10000).
struct Rollout {
  std::string id;
  std::uint32_t hundredths = 10000;
};

struct PublishedBuild {
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
  std::string object;  // relative to the base URL
  Rollout rollout;
  // By the sha256 of the build the patch starts from.
  std::map<std::string, PublishedPatch> patches;
};

struct ReleaseIndex {
  std::uint64_t sequence = 0;
  std::int64_t published_at = 0;
  std::int64_t expires_at = 0;
  std::map<std::string, PublishedBuild> binaries;
};

// Reads an index: compact or not, but exactly this form (format 1), every
// binary in the catalogue, every path a plain relative one (letters,
// digits, '.', '_', '-', '~' in '/'-separated segments, none of them "." or
// ".."), every count, length and size bounded. The error says what is wrong.
[[nodiscard]] Expected<ReleaseIndex> parse_release_index(std::string_view text);

// Whether `path` is a relative path an index may name (see above).
[[nodiscard]] bool is_plain_relative_path(std::string_view path);

}  // namespace orvex::engine
