#include "main/entry.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/records/audit.hpp"
#include "engine/swap/health_window.hpp"
#include "engine/records/recorded_update.hpp"
#include "engine/pipeline/plan_run.hpp"
#include "engine/records/update_records.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "main/cli.hpp"
#include "main/one_shot.hpp"
#include "main/release_check_report.hpp"
#include "main/progress_line.hpp"
#include "main/runtime.hpp"
#include "main/settings.hpp"
#include "main/status_report.hpp"
#include "main/unit_states.hpp"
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
// Installed files are hashed once for the status call and the updates.
engine::UpdateStep update_with_current_settings(Environment environment,
                                                std::shared_ptr<files::FileDigestCache> digests) {
  return [environment = std::move(environment), digests = std::move(digests)](
             std::string_view binary, const std::optional<std::string>& base_url,
             const engine::ProgressSink& progress) -> Expected<void> {
    auto settings = load_update_settings(environment);
    if (!settings) return std::move(settings).error();
    settings->installed_digests = digests;
    const engine::StateWarning warn = [](const std::string& warning) {
      std::cerr << ("orvex-edge-updater: warning: " + warning + "\n") << std::flush;
    };
    return engine::run_recorded_binary_update(binary, base_url, *settings, progress, warn);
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

// How often the service rewrites the metrics file when nothing else does:
// a file older than a few of these means a service that stopped.
constexpr std::chrono::minutes METRICS_REFRESH{5};

// With metrics on, the service writes the file at start and then keeps it
// fresh; a directory that cannot be written is told once until it can.
void keep_metrics_fresh(const Environment& environment) {
  const auto refresh = [environment](std::string& last_warning) {
    auto settings = load_update_settings(environment);
    if (!settings) return;
    const auto warning = engine::refresh_metrics(*settings).value_or("");
    if (!warning.empty() && warning != last_warning) {
      std::cerr << ("orvex-edge-updater: warning: " + warning + "\n") << std::flush;
    }
    last_warning = warning;
  };
  std::string last_warning;
  refresh(last_warning);
  try {
    std::thread([refresh, last_warning]() mutable {
      for (;;) {
        std::this_thread::sleep_for(METRICS_REFRESH);
        refresh(last_warning);
      }
    }).detach();
  } catch (const std::system_error& error) {
    // The service runs on; the file is still written after every update.
    std::cerr << ("orvex-edge-updater: warning: the metrics file will be written after updates only: " +
                  std::string(error.what()) + "\n")
              << std::flush;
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
    return run_status(*settings, out, single_status_unit_query(settings->unit_states_from_bus));
  }
  if (parsed.args->check) {
    auto settings = load_settings(environment, SettingUse::one_shot);
    if (!settings) {
      err << settings.error().one_line() << '\n' << std::flush;
      return MAIN_TASK_FAILED;
    }
    return run_release_check(*parsed.args, *settings, out, err);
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
  if (!settings->update.metrics_dir.empty()) keep_metrics_fresh(environment);
  const auto digests = std::make_shared<files::FileDigestCache>();
  auto service = std::make_shared<grpc::GrpcEdgeUpdater>(
      update_with_current_settings(environment, digests),
      grpc::GrpcEdgeUpdaterOptions{.max_updates = settings->server.max_updates,
                                   .settings = [environment] { return load_update_settings(environment); },
                                   .unit_query = service_unit_query(settings->unit_states_from_bus),
                                   .audit = engine::audit_plan,
                                   .digests = digests});
  if (auto served = server::run_server((*runtime)->loops(), settings->server, service); !served) {
    err << served.error().report() << std::flush;
    return MAIN_TASK_FAILED;
  }
  return 0;
}

}  // namespace orvex::cli
