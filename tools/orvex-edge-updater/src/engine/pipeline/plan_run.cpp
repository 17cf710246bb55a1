/*
 * Ties updates to their records at two levels: one binary's pipeline runs inside the recording
 * wrapper, and a whole plan runs with its text and fetch tally gathered in a PlanRun. The plan's
 * events pass through a wrapping sink that keeps them before forwarding them. The audit record is
 * built from what was kept once the plan has ended, whether it succeeded or failed.
 */
#include "engine/pipeline/plan_run.hpp"

#include "engine/pipeline/update.hpp"

namespace orvex::engine {

Expected<void> run_recorded_binary_update(std::string_view binary, const std::optional<std::string>& base_url,
                                          const UpdateSettings& settings, const ProgressSink& progress,
                                          const StateWarning& warn, const DownloadProgress& download) {
  return run_recorded_update(binary, settings, progress, warn, download,
                             [&](const ProgressSink& watched, const DownloadProgress& counted) {
                               // The pipeline gets the wrapper's `watched` and `counted`; handing
                               // it `progress` and `download` would bypass the recording.
                               return run_update(binary, base_url, settings, watched, counted);
                             });
}

PlanRun run_audited_plan(const catalogue::TargetList& targets, const std::optional<std::string>& base_url,
                         const ProgressSink& sink, const UpdateStep& update, const PlanAudit& audit) {
  PlanRun run{.result = {}, .log = {}, .fetched = {}};
  const ProgressSink keep_and_pass = [&run, &sink](std::string_view text, ProgressEvent event) {
    run.log.append(text).append("\n");
    // Must come before the forward below, which moves `event` away.
    run.fetched.note(event);
    sink(text, std::move(event));
  };
  const auto started = std::chrono::steady_clock::now();
  run.result = run_plan(targets, base_url, keep_and_pass, update);
  if (audit.send) {
    audit.send({.caller = audit.caller,
                .targets = targets,
                .base_url = plan_base_url(base_url, audit.configured_base_url),
                .succeeded = run.result.has_value(),
                .result_message = run.result ? std::string("orvex-edge-updater finished successfully")
                                             : run.result.error().one_line(),
                .duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started),
                .log = run.log,
                .fetched = run.fetched.summary(),
                .fetched_bytes = run.fetched.total_bytes()});
  }
  return run;
}

}  // namespace orvex::engine
