#include "main/entry.hpp"

#include <unistd.h>

#include "engine/health_window.hpp"
#include "engine/update.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "main/cli.hpp"
#include "main/one_shot.hpp"
#include "main/progress_line.hpp"
#include "main/runtime.hpp"
#include "main/settings.hpp"
#include "platform/signal_hold.hpp"
#include "server/server.hpp"

namespace orvex::cli {

namespace {

constexpr int MAIN_TASK_FAILED = 1;
constexpr int RUNTIME_FAILED = 101;

// The pipeline as server mode runs it: the settings every update reads are
// read anew for each one, so a changed value reaches the next plan.
engine::UpdateStep update_with_current_settings(Environment environment) {
  return [environment = std::move(environment)](std::string_view binary, const std::optional<std::string>& base_url,
                                                const engine::ProgressSink& progress) -> Expected<void> {
    auto settings = load_update_settings(environment);
    if (!settings) return std::move(settings).error();
    return engine::run_update(binary, base_url, *settings, progress);
  };
}

// Finishes swaps that an earlier run of this program left half done (it
// died inside a health window) and reports each on `err`.
void finish_interrupted_swaps(const Environment& environment, std::ostream& err) {
  auto settings = load_update_settings(environment);
  if (!settings) return;  // reported where the settings are loaded for the mode
  const platform::SignalHold unit_may_be_down;
  for (const std::string& line : engine::recover_interrupted_swaps(*settings)) {
    err << "orvex-edge-updater: " << line << '\n' << std::flush;
  }
}

}  // namespace

int updater_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  platform::install_process_signal_handling();
  auto runtime = Runtime::build();
  if (!runtime) {
    err << "Failed building the Runtime: " << runtime.error().one_line() << '\n' << std::flush;
    return RUNTIME_FAILED;
  }

  const ParseOutcome parsed = parse_updater_args(argv, out, err);
  if (!parsed.args) return parsed.exit_status;

  const Environment environment = process_environment();
  finish_interrupted_swaps(environment, err);
  if (is_one_shot(*parsed.args)) {
    auto settings = load_settings(environment, SettingUse::one_shot);
    if (!settings) {
      err << settings.error().one_line() << '\n' << std::flush;
      return MAIN_TASK_FAILED;
    }
    return run_one_shot(*parsed.args, *settings, out, err,
                        {.err_terminal_columns = terminal_columns(STDERR_FILENO),
                         .terminal_type = environment("TERM"),
                         .update = {}});
  }

  auto settings = load_settings(environment, SettingUse::server);
  if (!settings) {
    err << settings.error().report() << std::flush;
    return MAIN_TASK_FAILED;
  }
  auto service = std::make_shared<grpc::GrpcEdgeUpdater>(update_with_current_settings(environment),
                                                        settings->server.max_updates);
  if (auto served = server::run_server((*runtime)->io(), settings->server, service); !served) {
    err << served.error().report() << std::flush;
    return MAIN_TASK_FAILED;
  }
  return 0;
}

}  // namespace orvex::cli
