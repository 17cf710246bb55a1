#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "engine/pipeline/release_check.hpp"
#include "engine/progress.hpp"
#include "engine/update_settings.hpp"

namespace orvex::engine {

// What a plan would do with one target.
struct PreviewedTarget {
  std::string binary;
  ReleaseOutcome outcome = ReleaseOutcome::not_published;
  // The index's build; empty when not published.
  std::string sha256;
  std::uint32_t rollout_hundredths = 0;
  bool no_machine_id = false;
  // fetch: whether the index's patch for the installed build would come,
  // and the bytes asked for.
  bool patch = false;
  std::uint64_t bytes = 0;
};

struct ReleasePreview {
  std::uint64_t sequence = 0;
  std::int64_t expires_at = 0;
  std::vector<PreviewedTarget> targets;
  // Why the machine id could not be read, when a target needed it.
  std::string why_no_machine_id;

  [[nodiscard]] std::uint64_t total_bytes() const;
};

// Fetches and checks the release index as a plan does (whatever the
// release setting says), and tells for each target what a plan would do,
// changing nothing but the records of the index and of what was seen. It
// takes no binary's lock. An index that cannot be had or is refused is
// the error.
[[nodiscard]] Expected<ReleasePreview> preview_release(std::span<const std::string> targets,
                                                       const std::optional<std::string>& base_url,
                                                       const UpdateSettings& settings, const ProgressSink& progress);

}  // namespace orvex::engine
