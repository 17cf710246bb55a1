/*
 * Builds the messages of a RunUpdate stream: a start notice, one message per engine event, and a
 * closing message of kind 3. The closing one comes from final_result when the plan gave an
 * outcome, or from unfinished_result when it did not. Free text from events, errors and logs goes
 * through wire_text first.
 */
#include "grpc/progress_messages.hpp"

#include <cstdint>

#include "grpc/run_log.hpp"
#include "grpc/wire_text.hpp"

namespace orvex::grpc {
namespace {

using orvex_edge_updater::RunUpdateProgress;

constexpr int KIND_START = 1;
constexpr int KIND_EVENT = 2;
constexpr int KIND_FINAL = 3;

// int32 fields carry a counter's low 32 bits.
std::int32_t counter(const std::optional<std::uint64_t>& value) {
  // An absent counter is sent as 0, so the client cannot tell it from a real 0.
  if (!value) return 0;
  // A count of 4294967301 is sent as 5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value & 0xffffffffu));
}

}  // namespace

RunUpdateProgress start_notice() {
  RunUpdateProgress notice;
  notice.set_kind(KIND_START);
  notice.set_message("Starting edge update\u2026");
  return notice;
}

RunUpdateProgress map_json_to_progress(const engine::ProgressEvent& event) {
  const std::string ty(engine::kind_name(event.kind));
  RunUpdateProgress progress;
  progress.set_kind(KIND_EVENT);
  progress.set_step(counter(event.step));
  progress.set_steps(counter(event.steps));
  progress.set_binary(wire_text(event.binary.value_or(std::string())));
  // The kind's name stands in for a missing phase, while a missing binary becomes empty text.
  progress.set_phase(wire_text(event.phase.value_or(ty)));
  progress.set_message(wire_text(event.message));
  progress.set_line(wire_text("[" + ty + "] " + event.message));
  // Without fetch data both fields stay unset.
  if (event.fetched) {
    progress.set_fetched(std::string(event.fetched->kind()));
    progress.set_fetched_bytes(event.fetched->bytes);
  }
  return progress;
}

RunUpdateProgress final_result(const Expected<void>& plan, std::string log, const engine::FetchTally& fetched) {
  RunUpdateProgress progress;
  progress.set_kind(KIND_FINAL);
  if (plan) {
    progress.set_success(true);
    progress.set_exit_code(0);
    progress.set_message("orvex-edge-updater finished successfully");
  } else {
    progress.set_success(false);
    progress.set_exit_code(1);
    progress.set_message(wire_text(plan.error().one_line()));
  }
  // The cap comes last, so it is applied to the log in the form wire_text gives it.
  progress.set_log(cap_run_log(wire_text(std::move(log))));
  if (!fetched.empty()) {
    progress.set_fetched(wire_text(fetched.summary()));
    progress.set_fetched_bytes(fetched.total_bytes());
  }
  return progress;
}

RunUpdateProgress unfinished_result(std::string_view description) {
  RunUpdateProgress progress;
  progress.set_kind(KIND_FINAL);
  progress.set_success(false);
  // Sets this apart from the 0 and 1 of final_result; the log and fetch fields stay unset here.
  progress.set_exit_code(-1);
  progress.set_message(wire_text("blocking task join: " + std::string(description)));
  return progress;
}

}  // namespace orvex::grpc
