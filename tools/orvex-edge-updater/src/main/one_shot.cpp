#include "main/one_shot.hpp"

#include "catalogue/catalogue.hpp"
#include "engine/pipeline/plan_run.hpp"
#include "engine/pipeline/release_target.hpp"
#include "engine/records/held_runs.hpp"
#include "engine/records/update_records.hpp"
#include "files/durable_file.hpp"
#include "platform/hold_file.hpp"
#include "main/progress_line.hpp"

namespace orvex::cli {

namespace {

constexpr int PLAN_FAILED = 1;
constexpr int TARGETS_REJECTED = 2;

void report_held_run(const engine::UpdateSettings& settings, const engine::ProgressSink& print, std::ostream& err) {
  const std::string text = "orvex-edge-updater: " + files::display_path(settings.hold_file) +
                           " is locked by another process (a hold): nothing was fetched or stopped";
  engine::ProgressEvent event;
  event.phase = "held";
  event.message = text;
  print(text, std::move(event));
  // Counted for the metrics only, as every counter.
  if (settings.metrics_dir.empty()) return;
  const engine::StateStore store(settings.state_dir);
  if (auto counted = engine::add_held_run(store); !counted && settings.state_dir_named) {
    err << "orvex-edge-updater: warning: the held run was not counted: " << counted.error().one_line() << '\n'
        << std::flush;
  }
  if (auto warning = engine::refresh_metrics(settings)) {
    err << "orvex-edge-updater: warning: " << *warning << '\n' << std::flush;
  }
}

}  // namespace

int run_one_shot(const UpdaterArgs& args, const Settings& settings, std::ostream& out, std::ostream& err,
                 const OneShotOptions& options) {
  const auto targets = catalogue::ordered_target_binaries(args.all, args.binary);
  if (!targets) {
    err << targets.error().one_line() << '\n' << std::flush;
    return TARGETS_REJECTED;
  }

  const bool json_lines = settings.progress_json_lines;
  // Declared before the sink and the step that refer to it, so it outlives them.
  std::optional<ProgressLine> line;
  // Flushed per line so a pipe or log collector sees each step as it happens.
  // A line that cannot be written (the reader closed the pipe) is dropped and
  // the stream made usable again: the plan goes on without its audience.
  // A line printed while the download line is drawn (a retry) erases it
  // first: both may go to the same terminal.
  const engine::ProgressSink print = [&out, &line, json_lines](std::string_view text, engine::ProgressEvent event) {
    if (line) line->clear();
    if (json_lines) {
      out << engine::event_text(event) << '\n' << std::flush;
    } else {
      out << text << '\n' << std::flush;
    }
    out.clear();
  };

  // A process at work that holds the hold file keeps its service: the run
  // fetches and stops nothing, says so and ends well. Otherwise the lock is
  // ours until the plan ends.
  platform::HoldCheck hold;
  if (!settings.update.hold_file.empty()) {
    auto checked = platform::check_hold_file(settings.update.hold_file);
    if (!checked) {
      err << checked.error().one_line() << '\n' << std::flush;
      return PLAN_FAILED;
    }
    hold = std::move(*checked);
    if (hold.held) {
      report_held_run(settings.update, print, err);
      return 0;
    }
  }

  engine::UpdateStep update = options.update;
  if (!update) {
    engine::DownloadProgress download;
    if (progress_line_wanted(options.err_terminal_columns.has_value(), json_lines, options.terminal_type)) {
      line.emplace(err, *options.err_terminal_columns);
      download = line->hook();
    }
    engine::UpdateSettings update_settings = settings.update;
    // One release index for the whole plan.
    if (update_settings.firmware_release) update_settings.release_session = std::make_shared<engine::ReleaseSession>();
    // Standard output carries progress only: the wait is told on err.
    update_settings.lock_wait_notice = [&err](const std::string& notice) {
      err << "orvex-edge-updater: " << notice << '\n' << std::flush;
    };
    // A record that cannot be kept is told on err; the outcome stands.
    const engine::StateWarning warn = [&err](const std::string& warning) {
      err << "orvex-edge-updater: warning: " << warning << '\n' << std::flush;
      err.clear();
    };
    update = [update_settings, download, warn](std::string_view binary, const std::optional<std::string>& base_url,
                                               const engine::ProgressSink& progress) {
      return engine::run_recorded_binary_update(binary, base_url, update_settings, progress, warn, download);
    };
  }

  engine::PlanAudit audit{.caller = {}, .configured_base_url = settings.update.base_url, .send = options.audit};
  audit.caller.command_line = true;
  audit.caller.user = options.user;
  const auto run = engine::run_audited_plan(*targets, args.base_url, print, update, audit);
  if (!run.result) {
    err << run.result.error().one_line() << '\n' << std::flush;
    return PLAN_FAILED;
  }
  return 0;
}

}  // namespace orvex::cli
