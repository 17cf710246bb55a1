#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.hpp"
#include "common/expected.hpp"
#include "engine/pipeline/fetch_tally.hpp"
#include "engine/pipeline/plan.hpp"
#include "engine/records/audit.hpp"
#include "engine/records/recorded_update.hpp"

namespace orvex::engine {

// One binary's update as both modes run it: the pipeline inside its records
// (last update, counters, the metrics file), a record that cannot be kept
// told to `warn`.
[[nodiscard]] Expected<void> run_recorded_binary_update(std::string_view binary,
                                                        const std::optional<std::string>& base_url,
                                                        const UpdateSettings& settings, const ProgressSink& progress,
                                                        const StateWarning& warn,
                                                        const DownloadProgress& download = {});

// Who asked for a plan, and where its record goes.
struct PlanAudit {
  Caller caller;
  // The configured base URL, for the record of a plan that names none.
  std::string configured_base_url;
  // Sends the record; empty: the plan leaves none.
  std::function<void(const PlanRecord&)> send;
};

// What a finished plan leaves for its caller to report.
struct PlanRun {
  Expected<void> result;
  // Every text line of the run, each followed by a line feed.
  std::string log;
  FetchTally fetched;
};

// Runs `targets` as one plan: each event goes to `sink`, the run's text
// lines and what it fetched are kept, and at its end the plan's record is
// sent (when `audit` has somewhere to send it).
[[nodiscard]] PlanRun run_audited_plan(const catalogue::TargetList& targets,
                                       const std::optional<std::string>& base_url, const ProgressSink& sink,
                                       const UpdateStep& update, const PlanAudit& audit);

}  // namespace orvex::engine
