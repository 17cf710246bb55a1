/*
 * Builds a release index as compact JSON by joining strings, and writes it to disk, signed when a
 * key pair is given. index_build hashes a build's bytes and fills in one entry, release_index_json
 * turns the collected entries into text, and write_release_index stores that text. Nothing checks
 * the values, so a test can describe an index that doesn't match its objects.
 */
#include "support/release_index_file.hpp"

#include <span>

#include "patch/sha256.hpp"
#include "support/testing.hpp"

namespace orvex::testing {

namespace {

// Nothing is escaped, so the text must hold no quotes, backslashes or control characters if the
// JSON is to parse.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string sha256_hex(const std::string& bytes) {
  return patch::hex_text(
      patch::sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace

std::string release_index_json(const IndexContents& index) {
  std::string json = "{\"format\":1,\"sequence\":" + std::to_string(index.sequence) +
                     ",\"published_at\":" + std::to_string(index.published_at) +
                     ",\"expires_at\":" + std::to_string(index.expires_at) + ",\"binaries\":{";
  for (std::size_t i = 0; i < index.binaries.size(); ++i) {
    const IndexBuild& build = index.binaries[i];
    if (i > 0) json += ",";
    // The percent goes in without quotes, so "12.5" becomes the JSON number 12.5.
    json += quoted(build.binary) + ":{\"sha256\":" + quoted(build.sha256) + ",\"size\":" + std::to_string(build.size) +
            ",\"object\":" + quoted(build.object) + ",\"rollout\":{\"id\":" + quoted(build.rollout_id) +
            ",\"percent\":" + build.percent + "},\"patches\":{";
    for (std::size_t j = 0; j < build.patches.size(); ++j) {
      const IndexPatch& patch = build.patches[j];
      if (j > 0) json += ",";
      json += quoted(patch.base_sha256) + ":{\"path\":" + quoted(patch.path) + ",\"size\":" +
              std::to_string(patch.size) + ",\"sha256\":" + quoted(patch.sha256) + "}";
    }
    json += "}}";
  }
  return json + "}}";
}

IndexBuild index_build(const std::string& binary, const std::string& bytes) {
  const std::string sha256 = sha256_hex(bytes);
  // The values are positional and must follow IndexBuild's member order.
  return IndexBuild{binary, sha256, bytes.size(), "builds/" + binary + "/" + object_file_name(bytes), "seq-1", "100",
                    {}};
}

std::string object_file_name(const std::string& bytes) { return sha256_hex(bytes) + ".firmware"; }

void write_release_index(const std::filesystem::path& dir, const std::string& text, std::int64_t published_at,
                         const MinisignKeyPair* keys, const std::string& signed_name) {
  write_file(dir / "release.json", text);
  if (keys == nullptr) return;
  // Signing comes after the write because minisign reads the file from disk. signed_name only
  // enters the trusted comment, so it may differ from release.json.
  minisign_sign(*keys, dir / "release.json",
                {.legacy = false,
                 .trusted_comment = "timestamp:" + std::to_string(published_at) + "\tfile:" + signed_name,
                 .output = std::nullopt});
}

}  // namespace orvex::testing
