/*
 * Walks a plan's targets in order, hands each to the caller's update step and reports progress
 * around it. The first error, whether from a step or from a requested stop, ends the walk, so
 * later targets are not started and no all-done event is sent.
 */
#include "engine/pipeline/plan.hpp"

#include "platform/signal_hold.hpp"

namespace orvex::engine {

Expected<void> run_plan(std::span<const std::string> targets, const std::optional<std::string>& base_url,
                        const ProgressSink& progress, const UpdateStep& update) {
  const std::string steps = std::to_string(targets.size());

  const std::string planned = "Planned " + steps + " binary update(s)";
  report(progress, planned, plan_event(targets, planned));

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& name = targets[i];
    // A process that is being stopped ends its plans between targets.
    if (platform::termination_requested()) return Error("the service is stopping").with_context("'" + name + "' was not updated");
    const std::string starting =
        "orvex-edge-updater: [" + std::to_string(i + 1) + "/" + steps + "] updating '" + name + "' \u2026";
    report(progress, starting, step_event(i + 1, targets.size(), name, starting));
    if (auto result = update(name, base_url, progress); !result) return std::move(result).error();
  }

  // A single target gets no closing line, and an empty list reports a plan of 0 and succeeds.
  if (targets.size() >= 2) {
    const std::string done = "All " + steps + " targets finished successfully";
    report(progress, done, all_done_event(done));
  }
  return {};
}

}  // namespace orvex::engine
