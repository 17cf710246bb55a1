// The gRPC server with a scripted update step in place of the pipeline, for
// end-to-end tests of the service layer that need outcomes the real pipeline
// only gives with a firmware server and systemd (failures, exceptions,
// plans held open). Everything else is the production server.
//
//   ORVEX_TEST_UPDATE_SCRIPT  ok (default) | fail-at:<binary> | throw | big-log
//   ORVEX_TEST_UPDATE_GATE    each step waits until this file exists
//   ORVEX_TEST_UPDATE_RECORD  each finished step appends its binary's name here
//
// Arguments set the server's limits in place of the production defaults,
// so that tests of time limits run in seconds:
//   --stall-limit-ms=N --handshake-limit-ms=N --idle-limit-ms=N
//   --max-connections=N --max-updates=N --total-request-budget=N
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "main/runtime.hpp"
#include "engine/progress.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "http2/server_limits.hpp"
#include "main/settings.hpp"
#include "platform/signal_hold.hpp"
#include "server/server.hpp"

namespace {

using orvex::Expected;

const char* const PHASES[] = {"download", "stage", "systemd_stop", "install", "systemd_start", "done_target"};

orvex::engine::UpdateStep scripted_step(const orvex::cli::Environment& environment) {
  const std::string script = environment("ORVEX_TEST_UPDATE_SCRIPT").value_or("ok");
  const auto gate = environment("ORVEX_TEST_UPDATE_GATE");
  const auto record = environment("ORVEX_TEST_UPDATE_RECORD");
  return [script, gate, record](std::string_view binary, const std::optional<std::string>& base_url,
                                const orvex::engine::ProgressSink& sink) -> Expected<void> {
    const std::string name(binary);
    if (gate) {
      while (!std::filesystem::exists(*gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (script == "throw") throw std::runtime_error("scripted failure in " + name);
    if (script == "fail-at:" + name) {
      sink("download " + name + " failed", orvex::engine::phase_event(binary, "download", "Downloading " + name));
      return orvex::Error("connection refused").with_context("download " + base_url.value_or("default") + name);
    }
    const int lines = script == "big-log" ? 200 : 1;
    for (const char* phase : PHASES) {
      for (int i = 0; i < lines; ++i) {
        const std::string text = script == "big-log" ? std::string(999, 'x') : name + " " + phase + " text";
        sink(text, orvex::engine::phase_event(binary, phase, name + " " + phase));
      }
    }
    if (record) std::ofstream(*record, std::ios::app) << name << "\n";
    return {};
  };
}

struct Options {
  orvex::http2::ServerLimits limits;
  std::size_t max_updates = orvex::grpc::DEFAULT_MAX_UPDATES;
};

bool parse_number(std::string_view text, std::size_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  auto& limits = options.limits;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto equals = arg.find('=');
    std::size_t value = 0;
    if (equals == std::string_view::npos || !parse_number(arg.substr(equals + 1), value)) return std::nullopt;
    const std::string_view name = arg.substr(0, equals);
    const std::chrono::milliseconds ms(static_cast<std::chrono::milliseconds::rep>(value));
    if (name == "--stall-limit-ms") {
      limits.stall_limit = ms;
    } else if (name == "--handshake-limit-ms") {
      limits.handshake_limit = ms;
    } else if (name == "--idle-limit-ms") {
      limits.idle_limit = ms;
    } else if (name == "--max-connections") {
      limits.max_connections = value;
    } else if (name == "--max-updates") {
      options.max_updates = value;
    } else if (name == "--total-request-budget") {
      limits.total_request_budget = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  orvex::platform::install_process_signal_handling();
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: orvex-grpc-test-server [--stall-limit-ms=N] [--handshake-limit-ms=N] [--idle-limit-ms=N]"
                 " [--max-connections=N] [--max-updates=N] [--total-request-budget=N]\n";
    return 2;
  }
  auto runtime = orvex::Runtime::build();
  if (!runtime) {
    std::cerr << "Failed building the Runtime: " << runtime.error().one_line() << "\n";
    return 101;
  }
  const auto environment = orvex::cli::process_environment();
  auto settings = orvex::cli::load_settings(environment, orvex::cli::SettingUse::server);
  if (!settings) {
    std::cerr << settings.error().report();
    return 1;
  }
  settings->server.limits = options->limits;
  // GetStatus as the program answers it: the bin and state directories of
  // the environment, systemd through the fake `timeout` on PATH.
  orvex::grpc::GrpcEdgeUpdaterOptions service_options;
  service_options.max_updates = options->max_updates;
  service_options.settings = [environment] { return orvex::cli::load_update_settings(environment); };
  // Each plan's audit caller, one line per plan, for the tests that check
  // what the transport tells the service.
  if (const auto audit_record = environment("ORVEX_TEST_AUDIT_RECORD")) {
    service_options.audit = [path = *audit_record](const orvex::engine::PlanRecord& record) {
      std::ofstream(path, std::ios::app) << orvex::engine::caller_text(record.caller) << "\n";
    };
  }
  auto service = std::make_shared<orvex::grpc::GrpcEdgeUpdater>(scripted_step(environment), service_options);
  auto served = orvex::server::run_server((*runtime)->loops(), settings->server, service);
  if (!served) {
    std::cerr << served.error().report();
    return 1;
  }
  return 0;
}
