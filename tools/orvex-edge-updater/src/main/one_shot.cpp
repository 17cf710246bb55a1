#include "main/one_shot.hpp"

#include "catalogue/catalogue.hpp"
#include "engine/pipeline/plan_run.hpp"
#include "main/progress_line.hpp"

namespace orvex::cli {

namespace {

constexpr int PLAN_FAILED = 1;
constexpr int TARGETS_REJECTED = 2;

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

  engine::UpdateStep update = options.update;
  if (!update) {
    engine::DownloadProgress download;
    if (progress_line_wanted(options.err_terminal_columns.has_value(), json_lines, options.terminal_type)) {
      line.emplace(err, *options.err_terminal_columns);
      download = line->hook();
    }
    engine::UpdateSettings update_settings = settings.update;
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
