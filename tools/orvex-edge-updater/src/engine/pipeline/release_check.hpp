#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline/release_index.hpp"

namespace orvex::engine {

// What the release index means for one binary of this device.
enum class ReleaseOutcome {
  // The installed file is the published build.
  unchanged,
  // The index names no build of it.
  not_published,
  // The device is not in the build's rollout.
  held_back,
  // The published build is to be fetched: the patch, when one is listed.
  fetch,
};

struct ReleaseDecision {
  ReleaseOutcome outcome = ReleaseOutcome::not_published;
  // The published build (all but not_published).
  const PublishedBuild* build = nullptr;
  // fetch: the patch the index lists from the installed build, if any.
  const PublishedPatch* patch = nullptr;
  // held_back because there is no machine id to place the device by.
  bool no_machine_id = false;

  // The bytes a fetch asks for: the patch's, else the build's; 0 otherwise.
  [[nodiscard]] std::uint64_t fetch_bytes() const;
};

// `installed_sha256`: the installed file's, nothing when there is none.
// `machine_id`: null when it could not be read.
[[nodiscard]] ReleaseDecision decide_release(const ReleaseIndex& index, std::string_view binary,
                                             const std::optional<std::string>& installed_sha256,
                                             const std::string* machine_id);

// "unchanged", "not_published", "held_back" or "fetched", as records and
// reports name them.
[[nodiscard]] std::string_view outcome_name(ReleaseOutcome outcome);

// A rollout's share as text: "10", "12.5", "0.25".
[[nodiscard]] std::string percent_text(std::uint32_t hundredths);

// The first 12 hex digits of a sha256, as lines show a build.
[[nodiscard]] std::string_view build_prefix(std::string_view sha256);

}  // namespace orvex::engine
