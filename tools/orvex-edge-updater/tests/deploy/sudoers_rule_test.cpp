// The deploy kit's sudoers rule must grant exactly what the engine runs:
// `systemctl stop` and `start` of each catalogue unit. Renaming a unit in
// one place and not the other fails here, not on a device.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine/catalogue.hpp"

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

TEST(SudoersRule, GrantsStopAndStartOfEveryCatalogueUnit) {
  std::set<std::string> expected;
  for (const auto& entry : ALLOWED_BINARIES) {
    if (entry.unit.empty()) continue;
    for (const char* verb : {"stop", "start"}) {
      expected.insert("/usr/bin/systemctl " + std::string(verb) + " " + std::string(entry.unit));
    }
  }
  ASSERT_EQ(expected.size(), 8u);
  EXPECT_EQ(granted_commands(ORVEX_SUDOERS_RULE), expected);
}

}  // namespace
}  // namespace orvex::engine
