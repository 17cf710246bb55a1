#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/environment.hpp"
#include "common/expected.hpp"
#include "engine/update_settings.hpp"
#include "server/server.hpp"

namespace orvex::cli {

using orvex::Environment;
using orvex::process_environment;

// Everything the program takes from its configuration.
struct Settings {
  bool progress_json_lines = false;
  // The status reads unit states from systemd over the system bus (with
  // `systemctl show` when there is none); false: always `systemctl show`.
  bool unit_states_from_bus = true;
  server::ServerSettings server;
  engine::UpdateSettings update;
};

// When a setting is read: by one-shot runs only, at server start-up only,
// or for every update (in server mode anew for each one, so that a changed
// value is seen by the next plan).
enum class SettingUse { one_shot, server, every_update };

// One row of the settings table, from which the help, the packaged
// settings file and the manual are made or checked.
struct SettingRow {
  std::string_view name;
  std::string default_text;  // as the help and the settings file show it
  std::string_view help;     // one line
  SettingUse use;
  // Reads the variable's value (nothing when unset) into `into`. A value
  // that does not parse is an error naming the variable and what it expects.
  Expected<void> (*parse)(const std::optional<std::string>& value, Settings& into);
};

// Every setting the program reads, in the order the help lists them.
[[nodiscard]] std::span<const SettingRow> setting_table();

// The settings a mode starts with: every row of that mode and every update's
// rows. The first value that does not parse is the error.
[[nodiscard]] Expected<Settings> load_settings(const Environment& environment, SettingUse mode);

// The settings one update reads, at the moment it starts.
[[nodiscard]] Expected<engine::UpdateSettings> load_update_settings(const Environment& environment);

}  // namespace orvex::cli
