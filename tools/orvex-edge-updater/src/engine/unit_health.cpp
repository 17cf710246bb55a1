/*
 * Reads a unit's state from `systemctl show` and judges whether a freshly started unit stays up.
 * The watcher takes repeated readings, remembers the first restart count and the first running
 * state, and compares each later reading with them. One failed reading or one deviation ends the
 * watch with an error.
 */
#include "engine/unit_health.hpp"

#include <optional>
#include <thread>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "platform/child_process.hpp"

namespace orvex::engine {

namespace {

// systemd writes its counts and process IDs in decimal.
constexpr auto parse_count = parse_decimal_u64;

}  // namespace

Expected<UnitState> read_unit_state(std::string_view unit) {
  const std::string context = "systemctl show " + std::string(unit);
  auto output = platform::run_command({"timeout", "10", "systemctl", "show",
                                       "--property=ActiveState,SubState,MainPID,NRestarts", std::string(unit)});
  if (!output) return std::move(output).error().with_context(context);
  // A query ended by `timeout` also lands here, reported as exit status 124.
  if (!output->succeeded()) {
    return Error("exit status " + (output->exit_code ? std::to_string(*output->exit_code) : std::string("none")))
        .with_context(context);
  }
  UnitState state;
  bool pid_seen = false;
  std::string_view text = output->stdout_bytes;
  // Takes one line per turn. A last line without a newline is still read: `find` gives npos,
  // `substr` takes the rest and `text` becomes empty.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "ActiveState") state.active_state = decode_utf8_lossy(value);
    if (key == "SubState") state.sub_state = decode_utf8_lossy(value);
    // PID 0 is accepted here, so `pid_seen` is what tells a reported 0 from a missing line.
    if (key == "MainPID") {
      auto pid = parse_count(value);
      if (!pid) return Error("unreadable MainPID '" + decode_utf8_lossy(value) + "'").with_context(context);
      state.main_pid = *pid;
      pid_seen = true;
    }
    // Unlike the PID, an unreadable restart count is no error and counts as 0.
    if (key == "NRestarts") state.restarts = parse_count(value).value_or(0);
  }
  if (state.active_state.empty() || !pid_seen) return Error("no ActiveState or MainPID in the answer").with_context(context);
  return state;
}

std::string describe(const UnitState& state) {
  return state.active_state + "/" + state.sub_state + ", main PID " + std::to_string(state.main_pid) + ", " +
         std::to_string(state.restarts) + " restart" + (state.restarts == 1 ? "" : "s");
}

Expected<void> watch_unit_health(std::string_view unit, std::chrono::milliseconds window,
                                 std::chrono::milliseconds poll) {
  // A steady clock keeps the window's length when the wall clock is set.
  const auto end = std::chrono::steady_clock::now() + window;
  std::optional<UnitState> first_running;
  std::optional<std::uint64_t> first_restarts;
  for (;;) {
    auto state = read_unit_state(unit);
    if (!state) return std::move(state).error();
    // The baseline is the first count seen, not zero: a unit first seen at 3 passes as long as it
    // stays at 3.
    if (!first_restarts) first_restarts = state->restarts;
    if (state->restarts != *first_restarts) return Error("restarted: " + describe(*state));
    const bool running = state->active_state == "active" && state->sub_state == "running" && state->main_pid != 0;
    // Once the unit has run, "activating" means it went down again, so it no longer excuses a unit
    // that isn't running.
    const bool starting = !first_running && state->active_state == "activating";
    if (!running && !starting) return Error(describe(*state));
    if (running) {
      if (!first_running) first_running = *state;
      if (state->main_pid != first_running->main_pid) {
        return Error("main PID changed from " + std::to_string(first_running->main_pid) + ": " + describe(*state));
      }
    }
    // Tested after a reading, so even a zero window takes one. With a 1000 ms window and a 500 ms
    // poll, readings fall at roughly 0, 500 and 1000 ms, and the last may come later than the
    // window's end.
    if (std::chrono::steady_clock::now() >= end) {
      if (!first_running) return Error("still starting: " + describe(*state));
      return {};
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace orvex::engine
