#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::engine {

// Receives every progress event, synchronously and in order, on the thread
// that runs the plan: a human-readable line (borrowed for the call) and the
// event record (handed over). It cannot stop or fail the plan.
using ProgressSink = std::function<void(std::string_view line, nlohmann::json event)>;

// A pipeline phase event: {"binary", "message", "phase", "ty": "phase"}.
[[nodiscard]] nlohmann::json phase_event(std::string_view binary, std::string_view phase,
                                         std::string_view message);

// The event's text form: compact JSON, keys in ascending byte order,
// non-ASCII written as UTF-8, only '"', '\\' and control characters escaped.
[[nodiscard]] std::string event_text(const nlohmann::json& event);

}  // namespace orvex::engine
