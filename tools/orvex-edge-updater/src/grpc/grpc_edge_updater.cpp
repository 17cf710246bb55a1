#include "grpc/grpc_edge_updater.hpp"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "common/unicode.hpp"
#include "engine/catalogue.hpp"
#include "grpc/progress_mapping.hpp"
#include "grpc/run_log.hpp"
#include "grpc/wire_text.hpp"

namespace orvex::grpc {
namespace {

using orvex_edge_updater::RunUpdateProgress;

constexpr int KIND_START = 1;
constexpr int KIND_FINAL = 3;

// What the blocking worker delivers: the plan's result and the run log.
struct WorkerResult {
  Expected<void> plan;
  std::string log;
};

RunUpdateProgress start_notice() {
  RunUpdateProgress notice;
  notice.set_kind(KIND_START);
  notice.set_message("Starting edge update\u2026");
  return notice;
}

RunUpdateProgress final_result(const WorkerResult& result) {
  RunUpdateProgress progress;
  progress.set_kind(KIND_FINAL);
  if (result.plan) {
    progress.set_success(true);
    progress.set_exit_code(0);
    progress.set_message("orvex-edge-updater finished successfully");
  } else {
    progress.set_success(false);
    progress.set_exit_code(1);
    progress.set_message(wire_text(result.plan.error().one_line()));
  }
  progress.set_log(cap_run_log(result.log));
  return progress;
}

// The worker ended without a result: it threw, or could not be started.
RunUpdateProgress join_failure(std::string_view description) {
  RunUpdateProgress progress;
  progress.set_kind(KIND_FINAL);
  progress.set_success(false);
  progress.set_exit_code(-1);
  progress.set_message(wire_text("blocking task join: " + std::string(description)));
  return progress;
}

// Runs the plan with a sink that records each text line in the run log and
// streams each event. Blocking; runs on the update's own thread. The sender
// is this worker's own sending end, released when it returns.
WorkerResult run_blocking_worker(const engine::TargetList& targets, const std::optional<std::string>& base_url,
                                 ProgressSender sender, const engine::UpdateStep& update_step) {
  auto log = std::make_shared<RunLog>();
  const engine::ProgressSink sink = [log, sender](std::string_view line, nlohmann::json event) {
    log->append_line(line);
    if (auto progress = map_json_to_progress(line, event)) sender.send(std::move(*progress));
  };
  Expected<void> plan = engine::run_plan(targets, base_url, sink, update_step);
  return {std::move(plan), log->text()};
}

// The update task: waits for the worker, then sends the final result. An
// exception escaping the worker ends the worker, not the process.
void run_update_task(const engine::TargetList& targets, const std::optional<std::string>& base_url,
                     const ProgressSender& sender, const engine::UpdateStep& update_step) {
  std::variant<WorkerResult, std::string> joined = std::string();
  try {
    joined = run_blocking_worker(targets, base_url, sender, update_step);
  } catch (const std::exception& e) {
    joined = std::string("the update worker failed: ") + e.what();
  } catch (...) {
    joined = std::string("the update worker failed with an unknown exception");
  }
  if (const auto* result = std::get_if<WorkerResult>(&joined)) {
    sender.send(final_result(*result));
  } else {
    sender.send(join_failure(std::get<std::string>(joined)));
  }
}

}  // namespace

GrpcEdgeUpdater::GrpcEdgeUpdater(engine::UpdateStep update_step) : update_step_(std::move(update_step)) {}

Answer<orvex_edge_updater::GetHealthResponse> GrpcEdgeUpdater::get_health(
    const orvex_edge_updater::GetHealthRequest& /*request*/) {
  orvex_edge_updater::GetHealthResponse response;
  response.set_ok(true);
  response.set_service("orvex-edge-updater gRPC");
  response.set_version("0.1.0");
  return response;
}

Answer<ProgressReceiver> GrpcEdgeUpdater::run_update(const orvex_edge_updater::RunUpdateRequest& request) {
  if (request.confirm_token() != "PROCEED") {
    return GrpcStatus{StatusCode::invalid_argument, "Confirm token required: PROCEED", {}};
  }
  auto targets = engine::ordered_targets_from_binary_field(request.binary());
  if (!targets) return GrpcStatus{StatusCode::invalid_argument, targets.error().message(), {}};

  std::optional<std::string> base_url;
  if (!trim_unicode_white_space(request.base_url()).empty()) base_url = request.base_url();

  auto [sender, receiver] = make_progress_queue();
  sender.send(start_notice());
  try {
    // Plans are few and long: each gets a thread of its own so that none
    // waits behind another and no asynchronous worker is ever blocked.
    std::thread([targets = std::move(*targets), base_url, sender, step = update_step_] {
      run_update_task(targets, base_url, sender, step);
    }).detach();
  } catch (const std::system_error& e) {
    sender.send(join_failure(std::string("the update worker could not be started: ") + e.what()));
  }
  return std::move(receiver);
}

}  // namespace orvex::grpc
