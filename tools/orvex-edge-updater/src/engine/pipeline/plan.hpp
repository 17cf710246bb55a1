#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "engine/progress.hpp"
#include "engine/pipeline/update.hpp"

namespace orvex::engine {

// Updates one binary: the per-binary pipeline, or a scripted stand-in in tests.
using UpdateStep = std::function<Expected<void>(
    std::string_view binary, const std::optional<std::string>& base_url, const ProgressSink& progress)>;

// Updates the targets one after the other, reporting plan, target-start and
// all-done events around each step's own events. Stops at the first failure
// and returns that target's error unchanged.
[[nodiscard]] Expected<void> run_plan(std::span<const std::string> targets,
                                      const std::optional<std::string>& base_url,
                                      const ProgressSink& progress, const UpdateStep& update);

}  // namespace orvex::engine
