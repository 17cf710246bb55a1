#include "main/entry.hpp"

#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include "engine/audit.hpp"
#include "engine/health_window.hpp"
#include "engine/recorded_update.hpp"
#include "engine/update.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "main/cli.hpp"
#include "main/one_shot.hpp"
#include "main/progress_line.hpp"
#include "main/runtime.hpp"
#include "main/settings.hpp"
#include "main/status_report.hpp"
#include "platform/signal_hold.hpp"
#include "server/server.hpp"

namespace orvex::cli {

namespace {

constexpr int MAIN_TASK_FAILED = 1;
constexpr int RUNTIME_FAILED = 101;

// The pipeline as server mode runs it: the settings every update reads are
// read anew for each one, so a changed value reaches the next plan.
// Each update's outcome is kept as the binary's last update; a record that
// cannot be kept is a warning in the service's log (standard error).
engine::UpdateStep update_with_current_settings(Environment environment) {
  return [environment = std::move(environment)](std::string_view binary, const std::optional<std::string>& base_url,
                                                const engine::ProgressSink& progress) -> Expected<void> {
    auto settings = load_update_settings(environment);
    if (!settings) return std::move(settings).error();
    const engine::StateWarning warn = [](const std::string& warning) {
      std::cerr << ("orvex-edge-updater: warning: " + warning + "\n") << std::flush;
    };
    return engine::run_recorded_update(binary, settings->state_dir, progress, warn,
                                       [&](const engine::ProgressSink& watched) {
                                         return engine::run_update(binary, base_url, *settings, watched);
                                       });
  };
}

// The name of the user the program runs as, for audit records.
std::string user_name() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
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
  if (parsed.args->status) {
    auto settings = load_settings(environment, SettingUse::one_shot);
    if (!settings) {
      err << settings.error().one_line() << '\n' << std::flush;
      return MAIN_TASK_FAILED;
    }
    return run_status(*settings, out);
  }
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
                         .update = {},
                         .audit = engine::audit_plan,
                         .user = user_name()});
  }

  auto settings = load_settings(environment, SettingUse::server);
  if (!settings) {
    err << settings.error().report() << std::flush;
    return MAIN_TASK_FAILED;
  }
  auto service = std::make_shared<grpc::GrpcEdgeUpdater>(
      update_with_current_settings(environment),
      grpc::GrpcEdgeUpdaterOptions{.max_updates = settings->server.max_updates,
                                   .settings = [environment] { return load_update_settings(environment); },
                                   .unit_query = engine::query_unit_state,
                                   .audit = engine::audit_plan});
  if (auto served = server::run_server((*runtime)->loops(), settings->server, service); !served) {
    err << served.error().report() << std::flush;
    return MAIN_TASK_FAILED;
  }
  return 0;
}

}  // namespace orvex::cli
