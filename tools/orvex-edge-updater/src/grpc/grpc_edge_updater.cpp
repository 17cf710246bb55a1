#include "grpc/grpc_edge_updater.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/unicode.hpp"
#include "common/version.hpp"
#include "catalogue/catalogue.hpp"
#include "engine/pipeline/plan_run.hpp"
#include "grpc/progress_messages.hpp"
#include "grpc/release_status.hpp"
#include "grpc/wire_text.hpp"
#include "platform/signal_hold.hpp"

namespace orvex::grpc {
namespace {

constexpr std::chrono::milliseconds DELIVERY_BOUND{5000};
constexpr std::chrono::milliseconds WRITE_GRACE{200};

using Counter = std::shared_ptr<std::atomic<std::size_t>>;

// One plan's place among those in progress; given back once the plan has
// ended, before its final result goes out, so that a client that has read
// the result finds the place free.
class PlanPlace {
 public:
  explicit PlanPlace(Counter count) : count_(std::move(count)) {}
  PlanPlace(PlanPlace&& other) noexcept : count_(std::move(other.count_)) {}
  PlanPlace(const PlanPlace&) = delete;
  PlanPlace& operator=(const PlanPlace&) = delete;
  PlanPlace& operator=(PlanPlace&&) = delete;
  ~PlanPlace() { give_back(); }

  void give_back() {
    if (count_) --*count_;
    count_.reset();
  }

 private:
  Counter count_;
};

const GrpcStatus TOO_MANY_UPDATES{StatusCode::resource_exhausted, "too many updates in progress", {}};

// Runs the plan, streaming each event and recording each text line in the
// run log, then sends the final result. Blocking; runs on the update's own
// thread, and the sender is released when it returns. An exception that
// escapes the plan ends this thread's work, not the process.
void run_plan_and_report(const catalogue::TargetList& targets, const std::optional<std::string>& base_url,
                         const ProgressSender& sender, const engine::UpdateStep& update_step,
                         const engine::Caller& caller, const GrpcEdgeUpdaterOptions& options, PlanPlace& place) {
  try {
    const engine::ProgressSink stream = [&sender](std::string_view /*line*/, engine::ProgressEvent event) {
      sender.send(map_json_to_progress(event));
    };
    engine::PlanAudit audit{.caller = caller, .configured_base_url = {}, .send = options.audit};
    if (options.audit && options.settings) {
      if (auto settings = options.settings()) audit.configured_base_url = settings->base_url;
    }
    auto run = engine::run_audited_plan(targets, base_url, stream, update_step, audit);
    auto result = final_result(run.result, std::move(run.log), run.fetched);
    place.give_back();
    sender.send(std::move(result));
  } catch (const std::exception& e) {
    place.give_back();
    sender.send(unfinished_result(std::string("the update worker failed: ") + e.what()));
  } catch (...) {
    place.give_back();
    sender.send(unfinished_result("the update worker failed with an unknown exception"));
  }
}

// While the process is being stopped, the caller gets the final result
// before the process ends: the stream is closed and given a moment to
// reach the socket (bounded, for a client that does not read).
void deliver_before_stopping(const ProgressSender& sender) {
  if (!platform::termination_requested()) return;
  sender.end_and_wait_for_receiver(DELIVERY_BOUND);
  std::this_thread::sleep_for(WRITE_GRACE);
}

}  // namespace

GrpcEdgeUpdater::GrpcEdgeUpdater(engine::UpdateStep update_step, GrpcEdgeUpdaterOptions options)
    : update_step_(std::move(update_step)),
      options_(std::move(options)),
      digests_(options_.digests ? options_.digests : std::make_shared<files::FileDigestCache>()) {}

Answer<orvex_edge_updater::GetHealthResponse> GrpcEdgeUpdater::get_health(
    const orvex_edge_updater::GetHealthRequest& /*request*/) {
  orvex_edge_updater::GetHealthResponse response;
  response.set_ok(true);
  response.set_service("orvex-edge-updater gRPC");
  response.set_version(std::string(VERSION));
  return response;
}

Answer<ProgressReceiver> GrpcEdgeUpdater::run_update(const orvex_edge_updater::RunUpdateRequest& request) {
  return run_update(request, engine::Caller{});
}

Answer<ProgressReceiver> GrpcEdgeUpdater::run_update(const orvex_edge_updater::RunUpdateRequest& request,
                                                     const engine::Caller& caller) {
  if (request.confirm_token() != "PROCEED") {
    return GrpcStatus{StatusCode::invalid_argument, "Confirm token required: PROCEED", {}};
  }
  // The process is ending: plans that run finish, no new one starts.
  if (platform::termination_requested()) return GrpcStatus{StatusCode::unavailable, "the service is stopping", {}};
  auto targets = catalogue::ordered_targets_from_binary_field(request.binary());
  if (!targets) return GrpcStatus{StatusCode::invalid_argument, targets.error().message(), {}};

  std::optional<std::string> base_url;
  if (!trim_unicode_white_space(request.base_url()).empty()) base_url = request.base_url();

  std::size_t in_progress = updates_in_progress_->load();
  do {
    if (in_progress >= options_.max_updates) return TOO_MANY_UPDATES;
  } while (!updates_in_progress_->compare_exchange_weak(in_progress, in_progress + 1));
  auto place = std::make_shared<PlanPlace>(updates_in_progress_);

  auto [sender, receiver] = make_progress_queue();
  sender.send(start_notice());
  try {
    // Plans are few and long: each gets a thread of its own so that none
    // waits behind another and no asynchronous worker is ever blocked.
    // (An init-capture: a structured binding cannot be captured by name in
    // every compiler this builds with.)
    // A stop request that arrives while the plan runs waits for its end, so
    // the plan's swap completes and its caller hears how it ended.
    auto hold = std::make_shared<platform::SignalHold>();
    std::thread([targets = std::move(*targets), base_url, sender = sender, step = update_step_, place, hold, caller,
                 options = options_] {
      run_plan_and_report(targets, base_url, sender, step, caller, options, *place);
      deliver_before_stopping(sender);
    }).detach();
  } catch (const std::system_error& e) {
    place->give_back();
    sender.send(unfinished_result(std::string("the update worker could not be started: ") + e.what()));
  }
  return std::move(receiver);
}

Answer<orvex_edge_updater::GetStatusResponse> GrpcEdgeUpdater::get_status(
    const orvex_edge_updater::GetStatusRequest& /*request*/) {
  if (!options_.settings) return GrpcStatus{StatusCode::unimplemented, "GetStatus is not implemented", {}};
  auto settings = options_.settings();
  if (!settings) return GrpcStatus{StatusCode::internal, settings.error().one_line(), {}};
  const auto binaries = engine::collect_status(settings->bin_dir, settings->state_dir, *digests_, options_.unit_query);
  auto response = status_response(binaries, settings->firmware_delta);
  if (settings->firmware_release) {
    add_release_status(response, binaries, engine::read_release_check(engine::StateStore(settings->state_dir)));
  }
  return response;
}

orvex_edge_updater::GetStatusResponse status_response(const std::vector<engine::BinaryStatus>& binaries,
                                                      bool with_fetched) {
  orvex_edge_updater::GetStatusResponse response;
  for (const engine::BinaryStatus& status : binaries) {
    auto& item = *response.add_binaries();
    item.set_name(status.name);
    item.set_installed(status.installed);
    item.set_size_bytes(status.size_bytes);
    item.set_sha256(status.sha256);
    item.set_modified_unix(status.modified_unix);
    item.set_unit(status.unit);
    item.set_unit_active_state(wire_text(status.unit_state.active_state));
    item.set_unit_sub_state(wire_text(status.unit_state.sub_state));
    // A process ID beyond the field's range is not one systemd gave.
    item.set_unit_main_pid(status.unit_state.main_pid <= UINT32_MAX ? static_cast<std::uint32_t>(status.unit_state.main_pid)
                                                                    : 0);
    item.set_signature_timestamp(status.signature_timestamp);
    item.set_last_result(wire_text(status.last_result));
    item.set_last_message(wire_text(status.last_message));
    item.set_last_finished_unix(status.last_finished_unix);
    if (with_fetched && status.last_fetched) {
      item.set_last_fetched(std::string(status.last_fetched->kind()));
      item.set_last_fetched_bytes(status.last_fetched->bytes);
    }
  }
  return response;
}

}  // namespace orvex::grpc
