#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/minisign_tool.hpp"

// Release indexes as a publisher writes them, for the device's tests.
namespace orvex::testing {

struct IndexPatch {
  std::string base_sha256;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct IndexBuild {
  std::string binary;
  std::string sha256;
  std::uint64_t size = 0;
  std::string object;
  std::string rollout_id = "seq-1";
  // As written into the JSON: "100", "12.5".
  std::string percent = "100";
  std::vector<IndexPatch> patches;
};

struct IndexContents {
  std::uint64_t sequence = 1;
  std::int64_t published_at = 0;
  std::int64_t expires_at = 0;
  std::vector<IndexBuild> binaries;
};

// The index's compact JSON.
[[nodiscard]] std::string release_index_json(const IndexContents& index);

// An index build of `bytes` for `binary`, its object named by content
// ("builds/<binary>/<sha256>.firmware"; the loopback server serves it from
// its objects directory by the last segment).
[[nodiscard]] IndexBuild index_build(const std::string& binary, const std::string& bytes);
// The objects-directory file name of such a build.
[[nodiscard]] std::string object_file_name(const std::string& bytes);

// Writes dir/release.json and, with `keys`, dir/release.json.minisig made
// by minisign with the trusted comment "timestamp:<published_at>\tfile:<signed_name>".
void write_release_index(const std::filesystem::path& dir, const std::string& text, std::int64_t published_at,
                         const MinisignKeyPair* keys, const std::string& signed_name = "release.json");

}  // namespace orvex::testing
