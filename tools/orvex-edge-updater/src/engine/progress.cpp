/*
 * Builds progress events, hands them to the sink and turns them into JSON text. Each factory sets
 * only the members its shape of event has, and event_text writes a key only for an optional member
 * that is set, so what a factory leaves out stays out of the record. Delivery does not involve the
 * text form: report passes the event itself.
 */
#include "engine/progress.hpp"

#include <nlohmann/json.hpp>

namespace orvex::engine {

void report(const ProgressSink& progress, std::string_view line, ProgressEvent event) {
  // Calling an empty std::function throws, so a missing sink is dealt with first.
  if (!progress) return;
  try {
    progress(line, std::move(event));
  } catch (...) {
  }
}

ProgressEvent plan_event(std::span<const std::string> targets, std::string message) {
  ProgressEvent event;
  event.kind = EventKind::plan;
  event.message = std::move(message);
  event.steps = targets.size();
  event.targets = std::vector<std::string>(targets.begin(), targets.end());
  return event;
}

ProgressEvent step_event(std::uint64_t step, std::uint64_t steps, std::string_view binary, std::string message) {
  ProgressEvent event;
  event.kind = EventKind::step;
  event.binary = std::string(binary);
  event.phase = "start";
  event.message = std::move(message);
  event.step = step;
  event.steps = steps;
  return event;
}

// The kind stays at its default, EventKind::phase, and `fetched` stays unset.
ProgressEvent phase_event(std::string_view binary, std::string_view phase, std::string message) {
  ProgressEvent event;
  event.binary = std::string(binary);
  event.phase = std::string(phase);
  event.message = std::move(message);
  return event;
}

ProgressEvent all_done_event(std::string message) {
  ProgressEvent event;
  event.phase = "all_done";
  event.message = std::move(message);
  return event;
}

std::string_view kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::plan: return "plan";
    case EventKind::step: return "step";
    case EventKind::phase: return "phase";
  }
  // Reached only by a value outside the enumerators.
  return "phase";
}

std::string event_text(const ProgressEvent& event) {
  // nlohmann's objects are std::map, so keys come out sorted.
  nlohmann::json record{{"ty", kind_name(event.kind)}, {"message", event.message}};
  if (event.binary) record["binary"] = *event.binary;
  if (event.phase) record["phase"] = *event.phase;
  if (event.step) record["step"] = *event.step;
  if (event.steps) record["steps"] = *event.steps;
  if (event.targets) record["targets"] = *event.targets;
  // Both keys are written or neither: a full build of 2048 bytes gives "fetched":"full" and
  // "fetched_bytes":2048.
  if (event.fetched) {
    record["fetched"] = event.fetched->kind();
    record["fetched_bytes"] = event.fetched->bytes;
  }
  // `replace` keeps a stray invalid byte (from a path) from throwing.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvex::engine
