#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "engine/update_settings.hpp"
#include "platform/child_process.hpp"

namespace orvex::engine {

// How a finished systemctl command ended: its status and both outputs.
using CommandOutput = platform::CommandOutput;

// The systemd unit that runs `binary`, or nothing for binaries without one
// and for names outside the catalogue.
[[nodiscard]] std::optional<std::string_view> systemd_unit_for(std::string_view binary);

// How the progress texts name the way a unit command gets its right:
// "sudo -n" or "polkit".
[[nodiscard]] std::string_view unit_control_name(UnitControl control);

// The argument vector of one bounded unit command:
//   sudo:   timeout 180 sudo -n systemctl <verb> <unit>
//   polkit: timeout 180 systemctl --no-ask-password <verb> <unit>
[[nodiscard]] std::vector<std::string> unit_command_line(UnitControl control, std::string_view verb,
                                                         std::string_view unit);

// Runs the unit command of `control` and returns how it ended, whatever its
// status; fails only when the command cannot be run.
[[nodiscard]] Expected<CommandOutput> systemctl_with_timeout(std::string_view verb, std::string_view unit,
                                                             UnitControl control);

// Whether systemd reports `unit` active, asked with
// `timeout 10 systemctl is-active <unit>` (no privilege needed); an error
// when systemd cannot be asked.
[[nodiscard]] Expected<bool> unit_is_active(std::string_view unit);

// One sentence describing a failed systemctl command for the operator. A
// refusal names what grants the right under `control`: the sudoers rule or
// the polkit rule.
[[nodiscard]] std::string explain_systemctl_failure(std::string_view verb, std::string_view unit,
                                                    const CommandOutput& output, UnitControl control);

}  // namespace orvex::engine
