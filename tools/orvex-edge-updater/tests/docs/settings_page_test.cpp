// The settings table of docs/configuration.md is made from the program's own
// settings table; this test fails when the page no longer matches, and
// rewrites it when ORVEX_WRITE_SETTINGS_PAGE=1 (scripts/update-settings-page).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/base_url.hpp"
#include "main/settings.hpp"

namespace orvex::cli {
namespace {

constexpr std::string_view BEGIN =
    "<!-- settings table begin: made from src/main/settings.cpp by scripts/update-settings-page -->\n";
constexpr std::string_view END = "<!-- settings table end -->\n";

std::string when_read(SettingUse use) {
  switch (use) {
    case SettingUse::one_shot:
      return "one-shot runs";
    case SettingUse::server:
      return "server start-up";
    case SettingUse::every_update:
      return "every update, both modes";
  }
  return "";
}

// A table cell: a bar would end the cell.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string settings_table_markdown() {
  std::string text = "| Variable | Default | What it sets | Read at |\n|---|---|---|---|\n";
  for (const SettingRow& row : setting_table()) {
    // The firmware base URL's default is the build's own: name the build
    // setting, so the page does not depend on how this build was configured.
    const std::string default_text = row.default_text == engine::default_firmware_base_url()
                                         ? "the build setting `ORVEX_DEFAULT_FIRMWARE_BASE_URL`"
                                         : cell(row.default_text);
    text += "| `" + std::string(row.name) + "` | " + default_text + " | " + cell(row.help) + " | " +
            when_read(row.use) + " |\n";
  }
  return text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsPage, TableIsTheProgramsSettingsTable) {
  const std::string path = ORVEX_CONFIGURATION_PAGE;
  std::string page = read_text(path);
  const size_t begin = page.find(BEGIN);
  const size_t end = page.find(END);
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end)
      << path << " lacks the lines\n" << BEGIN << END << "around its settings table";
  const size_t from = begin + BEGIN.size();
  const std::string wanted = settings_table_markdown();

  const char* write = std::getenv("ORVEX_WRITE_SETTINGS_PAGE");
  if (write != nullptr && std::string_view(write) == "1") {
    page.replace(from, end - from, wanted);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << page;
    std::cout << "wrote the settings table of " << path << "\n";
    return;
  }
  EXPECT_EQ(page.substr(from, end - from), wanted)
      << path << " is stale: its settings table is not the program's (src/main/settings.cpp). Regenerate it with "
      << "scripts/update-settings-page (or ORVEX_WRITE_SETTINGS_PAGE=1 docs_test --gtest_filter='SettingsPage.*').";
}

}  // namespace
}  // namespace orvex::cli
