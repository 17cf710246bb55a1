/*
 * Runs a list of binary updates one after another through the `update` callback, telling the sink
 * about the whole plan first and about each target just before its turn.
 */
#include "engine/plan.hpp"

namespace orvex::engine {

Expected<void> run_plan(std::span<const std::string> targets, const std::optional<std::string>& base_url,
                        const ProgressSink& progress, const UpdateStep& update) {
  const std::string steps = std::to_string(targets.size());

  const std::string planned = "Planned " + steps + " binary update(s)";
  progress(planned, nlohmann::json{{"ty", "plan"},
                                   {"steps", targets.size()},
                                   {"targets", std::vector<std::string>(targets.begin(), targets.end())},
                                   {"message", planned}});

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& name = targets[i];
    const std::string starting =
        "orvex-edge-updater: [" + std::to_string(i + 1) + "/" + steps + "] updating '" + name + "' \u2026";
    progress(starting, nlohmann::json{{"ty", "step"},
                                      {"step", i + 1},
                                      {"steps", targets.size()},
                                      {"binary", name},
                                      {"phase", "start"},
                                      {"message", starting}});
    // The first failure ends the plan: with three targets and a failing second one, the third is
    // never started, and nothing here undoes the first. The error goes back unchanged.
    if (auto result = update(name, base_url, progress); !result) return std::move(result).error();
  }

  // A single target gets no closing notice, and neither does an empty plan, which reports zero
  // steps and succeeds.
  if (targets.size() >= 2) {
    const std::string done = "All " + steps + " targets finished successfully";
    progress(done, nlohmann::json{{"ty", "phase"}, {"phase", "all_done"}, {"message", done}});
  }
  return {};
}

}  // namespace orvex::engine
