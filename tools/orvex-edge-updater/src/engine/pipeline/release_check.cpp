/*
 * Decides what a release index means for one binary by comparing the installed hash, the rollout
 * and the listed patches, and turns the result into names and short texts. A decision points into
 * the index it was made from, so that index must outlive it and stay unmodified.
 */
#include "engine/pipeline/release_check.hpp"

#include "engine/pipeline/rollout_cohort.hpp"

namespace orvex::engine {

namespace {

constexpr std::size_t SHOWN_DIGITS = 12;

}  // namespace

std::uint64_t ReleaseDecision::fetch_bytes() const {
  if (outcome != ReleaseOutcome::fetch) return 0;
  return patch != nullptr ? patch->size : build->size;
}

ReleaseDecision decide_release(const ReleaseIndex& index, std::string_view binary,
                               const std::optional<std::string>& installed_sha256, const std::string* machine_id) {
  const auto found = index.binaries.find(std::string(binary));
  if (found == index.binaries.end()) return {};
  const PublishedBuild& build = found->second;
  ReleaseDecision decision{ReleaseOutcome::fetch, &build, nullptr, false};
  // Tested before the rollout, so a device that already has the build is unchanged even when
  // outside its share. With nothing installed the comparison is false.
  if (installed_sha256 == build.sha256) {
    decision.outcome = ReleaseOutcome::unchanged;
    return decision;
  }
  if (!in_rollout(machine_id, build.rollout.id, build.rollout.hundredths)) {
    decision.outcome = ReleaseOutcome::held_back;
    decision.no_machine_id = machine_id == nullptr;
    return decision;
  }
  if (installed_sha256) {
    // Patches are keyed by the hash they start from; with no match `patch` stays null and the full
    // build is fetched.
    const auto patch = build.patches.find(*installed_sha256);
    if (patch != build.patches.end()) decision.patch = &patch->second;
  }
  return decision;
}

std::string_view outcome_name(ReleaseOutcome outcome) {
  switch (outcome) {
    case ReleaseOutcome::unchanged:
      return "unchanged";
    case ReleaseOutcome::not_published:
      return "not_published";
    case ReleaseOutcome::held_back:
      return "held_back";
    case ReleaseOutcome::fetch:
      break;
  }
  return "fetched";
}

// Works on whole hundredths of a percent: 1250 gives "12.5", 1205 gives "12.05" and 1000 gives
// "10".
std::string percent_text(std::uint32_t hundredths) {
  std::string text = std::to_string(hundredths / 100);
  const std::uint32_t fraction = hundredths % 100;
  if (fraction == 0) return text;
  text += '.';
  text += static_cast<char>('0' + fraction / 10);
  if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
  return text;
}

std::string_view build_prefix(std::string_view sha256) { return sha256.substr(0, SHOWN_DIGITS); }

}  // namespace orvex::engine
