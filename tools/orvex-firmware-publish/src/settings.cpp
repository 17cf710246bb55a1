/*
 * Reads the publisher's environment through one table: load_settings walks its rows and lets each
 * row's own parser store the value, so a new setting needs a row, a parser and a field.
 */
#include "settings.hpp"

#include <array>

namespace orvex::publish {

namespace {

void parse_password_file(const std::optional<std::string>& value, PublishSettings& into) {
  // Any bytes make a path; an empty value is no file.
  into.password_file = value && !value->empty() ? value : std::nullopt;
}

const std::array<SettingRow, 1> SETTINGS{{
    {PASSWORD_FILE_SETTING, "(unset: asked on the terminal)",
     "file whose first line is the password of the --key secret key", parse_password_file},
}};

}  // namespace

std::span<const SettingRow> setting_table() { return SETTINGS; }

PublishSettings load_settings(const Environment& environment) {
  PublishSettings settings;
  // The parser also runs for an unset variable, which it gets as nullopt.
  for (const SettingRow& row : SETTINGS) row.parse(environment(row.name), settings);
  return settings;
}

}  // namespace orvex::publish
