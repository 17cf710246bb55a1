#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/environment.hpp"

namespace orvex::publish {

using orvex::Environment;
using orvex::process_environment;

inline constexpr std::string_view PASSWORD_FILE_SETTING = "ORVEX_PUBLISH_PASSWORD_FILE";

// Everything the publisher takes from its environment.
struct PublishSettings {
  // The file whose first line is the secret key's password; nothing: ask
  // on the terminal.
  std::optional<std::string> password_file;
};

// One row of the settings table, from which the help is made and against
// which the manual is checked.
struct SettingRow {
  std::string_view name;
  std::string_view default_text;
  std::string_view help;  // one line
  void (*parse)(const std::optional<std::string>& value, PublishSettings& into);
};

[[nodiscard]] std::span<const SettingRow> setting_table();

[[nodiscard]] PublishSettings load_settings(const Environment& environment);

}  // namespace orvex::publish
