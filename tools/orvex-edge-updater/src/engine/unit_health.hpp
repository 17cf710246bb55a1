#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::engine {

// What systemd says about a unit.
struct UnitState {
  std::string active_state;  // "active", "activating", "failed", ...
  std::string sub_state;     // "running", "auto-restart", "dead", ...
  std::uint64_t main_pid = 0;
  std::uint64_t restarts = 0;

  friend bool operator==(const UnitState&, const UnitState&) = default;
};

// Asks systemd with `timeout 10 systemctl show --property=ActiveState,
// SubState,MainPID,NRestarts <unit>` (no privilege needed); systemd's
// answer is read as untrusted text.
[[nodiscard]] Expected<UnitState> read_unit_state(std::string_view unit);

// "active/running, main PID 42, 0 restarts", for messages.
[[nodiscard]] std::string describe(const UnitState& state);

// Watches a unit that was just started for `window`, asking every `poll`:
// it must be active and running throughout ("activating" only before it
// first runs), keep one non-zero main PID and not restart. Fails with what
// was seen as soon as it is not so.
[[nodiscard]] Expected<void> watch_unit_health(std::string_view unit, std::chrono::milliseconds window,
                                               std::chrono::milliseconds poll);

}  // namespace orvex::engine
