// The deploy kit's sudoers rule and polkit rule must grant exactly what the
// engine runs: `systemctl stop` and `start` of each catalogue unit, to the
// same user. Renaming a unit in one place and not the others fails here,
// not on a device.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "catalogue/catalogue.hpp"

namespace orvex::engine {
namespace {

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The commands of the rule's command alias, comments and line
// continuations removed.
std::set<std::string> granted_commands(const std::string& path) {
  std::ifstream file(path);
  std::string joined;
  for (std::string line; std::getline(file, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    if (!line.empty() && line.back() == '\\') line.pop_back();
    joined += line + ' ';
  }
  const std::string alias = "Cmnd_Alias ORVEX_EDGE_UNIT_CONTROL =";
  const auto start = joined.find(alias);
  if (start == std::string::npos) return {};
  const auto end = joined.find(" pi ", start);
  std::stringstream list(joined.substr(start + alias.size(), end - start - alias.size()));
  std::set<std::string> commands;
  for (std::string command; std::getline(list, command, ',');) commands.insert(trim(command));
  return commands;
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The quoted strings of the polkit rule's array `var <name> = [...]`.
std::set<std::string> polkit_list(const std::string& rule, const std::string& name) {
  std::smatch array;
  if (!std::regex_search(rule, array, std::regex("var " + name + " = \\[([^\\]]*)\\];"))) return {};
  std::set<std::string> items;
  const std::string inside = array[1];
  const std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(inside.begin(), inside.end(), quoted); it != std::sregex_iterator(); ++it) {
    items.insert((*it)[1]);
  }
  return items;
}

std::set<std::string> catalogue_units() {
  std::set<std::string> units;
  for (const auto& entry : catalogue::ALLOWED_BINARIES) {
    if (!entry.unit.empty()) units.insert(std::string(entry.unit));
  }
  return units;
}

TEST(SudoersRule, GrantsStopAndStartOfEveryCatalogueUnit) {
  std::set<std::string> expected;
  for (const auto& entry : catalogue::ALLOWED_BINARIES) {
    if (entry.unit.empty()) continue;
    for (const char* verb : {"stop", "start"}) {
      expected.insert("/usr/bin/systemctl " + std::string(verb) + " " + std::string(entry.unit));
    }
  }
  ASSERT_EQ(expected.size(), 8u);
  EXPECT_EQ(granted_commands(ORVEX_SUDOERS_RULE), expected);
}

// The polkit rule: systemd's unit action only, for pi only, the verbs stop
// and start only, the catalogue's units only, and the same units the
// sudoers rule names.
TEST(PolkitRule, GrantsStopAndStartOfTheSudoersRulesUnitsToTheSameUser) {
  const std::string rule = read_text(ORVEX_POLKIT_RULE);
  ASSERT_FALSE(rule.empty());
  EXPECT_NE(rule.find(R"(action.id !== "org.freedesktop.systemd1.manage-units" || subject.user !== "pi")"),
            std::string::npos);
  EXPECT_NE(rule.find(R"(verbs.indexOf(action.lookup("verb")) >= 0 && units.indexOf(action.lookup("unit")) >= 0)"),
            std::string::npos);
  // One grant only; every other way out leaves the decision to others.
  EXPECT_EQ(rule.find("polkit.Result.YES"), rule.rfind("polkit.Result.YES"));
  for (const char* result : {"Result.AUTH_", "Result.NO;"}) EXPECT_EQ(rule.find(result), std::string::npos) << result;

  EXPECT_EQ(polkit_list(rule, "verbs"), (std::set<std::string>{"stop", "start"}));
  const std::set<std::string> units = polkit_list(rule, "units");
  EXPECT_EQ(units, catalogue_units());
  std::set<std::string> sudoers_units;
  for (const std::string& command : granted_commands(ORVEX_SUDOERS_RULE)) {
    sudoers_units.insert(command.substr(command.rfind(' ') + 1));
  }
  EXPECT_EQ(units, sudoers_units);
  const std::string sudoers = read_text(ORVEX_SUDOERS_RULE);
  EXPECT_NE(sudoers.find("\npi ALL=(root) NOPASSWD: ORVEX_EDGE_UNIT_CONTROL\n"), std::string::npos);
}

}  // namespace
}  // namespace orvex::engine
