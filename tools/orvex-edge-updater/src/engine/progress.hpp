#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::engine {

// What an event reports; its name is the record's "ty".
enum class EventKind { plan, step, phase };

// What one binary's update fetched over the air (reported only with
// firmware deltas on): a patch from the installed build or the full build,
// and the body bytes received for it, every request (and a patch that was
// not used) included.
struct FetchedFirmware {
  bool patch = false;
  std::uint64_t bytes = 0;

  // "patch" or "full".
  [[nodiscard]] std::string_view kind() const { return patch ? "patch" : "full"; }
  friend bool operator==(const FetchedFirmware&, const FetchedFirmware&) = default;
};

// One progress event. A member that is absent is left out of the record:
// a plan has steps and targets, a target's start has step, steps, binary
// and phase, a pipeline phase has binary and phase, the all-done notice
// only its phase.
struct ProgressEvent {
  EventKind kind = EventKind::phase;
  std::optional<std::string> binary;
  std::optional<std::string> phase;
  std::string message;
  std::optional<std::uint64_t> step;
  std::optional<std::uint64_t> steps;
  std::optional<std::vector<std::string>> targets;
  // With firmware deltas on, on a binary's "fetched" and "done_target"
  // events: the record's "fetched" ("patch" or "full") and "fetched_bytes".
  std::optional<FetchedFirmware> fetched;

  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

// Receives every progress event, synchronously and in order, on the thread
// that runs the plan: a human-readable line (borrowed for the call) and the
// event (handed over). It cannot stop or fail the plan.
using ProgressSink = std::function<void(std::string_view line, ProgressEvent event)>;

// Hands one event to the sink, if there is one. Whatever the sink does,
// throwing included, cannot change the course of the update.
void report(const ProgressSink& progress, std::string_view line, ProgressEvent event);

[[nodiscard]] ProgressEvent plan_event(std::span<const std::string> targets, std::string message);
[[nodiscard]] ProgressEvent step_event(std::uint64_t step, std::uint64_t steps, std::string_view binary, std::string message);
[[nodiscard]] ProgressEvent phase_event(std::string_view binary, std::string_view phase, std::string message);
[[nodiscard]] ProgressEvent all_done_event(std::string message);

// "plan", "step" or "phase".
[[nodiscard]] std::string_view kind_name(EventKind kind);

// The event's text form: compact JSON, keys in ascending byte order,
// non-ASCII written as UTF-8, only '"', '\\' and control characters escaped.
[[nodiscard]] std::string event_text(const ProgressEvent& event);

}  // namespace orvex::engine
