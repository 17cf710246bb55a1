// The release index, read from untrusted bytes. Whatever comes in, an index
// that is accepted names only catalogue binaries, plain relative paths,
// lower-case sha256s and rollouts of 0 to 100 %, and a decision for any
// binary points into it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.hpp"
#include "engine/pipeline/release_check.hpp"
#include "engine/pipeline/release_index.hpp"
#include "fuzz_support.hpp"

using orvex::fuzz::require;

namespace {

// Upper-case digits fail, as does any length but 64.
bool is_sha256(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Rejected input ends the run at once. An accepted index is checked entry by entry, and each build
// is then put through the release decision twice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvex::fuzz::as_text(data, size);
  const auto index = orvex::engine::parse_release_index(input);
  if (!index) return 0;
  // Checked after parsing, so it fails only if the parser accepted an input over its own limit.
  require(input.size() <= orvex::engine::MAX_RELEASE_INDEX_BYTES, "an index is bounded");
  for (const auto& [binary, build] : index->binaries) {
    require(orvex::catalogue::find_catalogue_entry(binary) != nullptr, "only catalogue binaries");
    require(is_sha256(build.sha256) && build.size > 0, "a build has a sha256 and a size");
    require(orvex::engine::is_plain_relative_path(build.object), "objects stay below the base URL");
    require(build.rollout.hundredths <= 10000, "a rollout is 0 to 100 %");
    require(build.patches.size() <= 32, "patches are bounded");
    for (const auto& [base, patch] : build.patches) {
      require(is_sha256(base) && orvex::engine::is_plain_relative_path(patch.path), "patches are well formed");
    }
    // A constant id keeps the decision's input the same on every run, so a finding can be
    // replayed.
    const std::string machine = "0123456789abcdef0123456789abcdef";
    // The first case has nothing installed, the second has exactly the published build.
    for (const auto& installed : {std::optional<std::string>(), std::optional<std::string>(build.sha256)}) {
      const auto decision = orvex::engine::decide_release(*index, binary, installed, &machine);
      // Compares addresses: the decision must point at this entry inside the index, and an equal
      // copy would fail.
      require(decision.build == &build, "the decision names the binary's build");
      // An empty optional differs from every string, so the first case passes here whatever the
      // outcome; only the second must come out as unchanged.
      require(installed != build.sha256 || decision.outcome == orvex::engine::ReleaseOutcome::unchanged,
              "the published build installed is unchanged");
    }
  }
  return 0;
}
