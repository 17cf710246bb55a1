/*
 * Checks how requested names become an ordered list of binaries to update, and which message a bad
 * request gets. Two tables of cases cover the two entry points, the command line and a single text
 * field, and outcome_of turns each result into a list and a message that can be compared directly.
 * The last test checks the lookup of single entries.
 */
#include "catalogue/catalogue.hpp"

#include <gtest/gtest.h>

namespace orvex::engine {
namespace {

// The order in this message differs from ALL_ORDERED, so the two are written out separately.
const std::string ALLOWED =
    ". Allowed: fleet-agent, orvex-lookup, orvex-guide-server, chart-server, chart-warmer, path-planner";
// The expected order of every result, whatever order was asked for; fleet-agent comes last.
const catalogue::TargetList ALL_ORDERED = {"orvex-lookup", "orvex-guide-server", "chart-server",
                                "chart-warmer", "path-planner",       "fleet-agent"};
const std::string NONE = "No binaries to update: use --all or --binary <name>";
const std::string REQUIRED = "binary is required (one name, comma-separated names, or `all`)";

// A target list, or the error message it must fail with.
struct Outcome {
  catalogue::TargetList targets;
  std::string error;
};

// Also expects that a failure carries its message alone, with no list of causes.
Outcome outcome_of(const Expected<catalogue::TargetList>& result) {
  if (result) return {*result, ""};
  EXPECT_TRUE(result.error().causes().empty());
  return {{}, result.error().message()};
}

TEST(Catalogue, CommandLineTargets) {
  struct Case {
    bool all;
    std::vector<std::string> names;
    Outcome expected;
  };
  // The flag wins over the names, even invalid ones. Names are split at commas, trimmed of Unicode
  // spaces and freed of duplicates; U+200B is not trimmed and makes a name unknown. Case matters,
  // "all" is no name here, and only the first unknown name is reported.
  const Case cases[] = {
      {true, {"nonsense"}, {ALL_ORDERED, ""}},
      {true, {}, {ALL_ORDERED, ""}},
      {false, {"path-planner", "fleet-agent,orvex-lookup"}, {{"path-planner", "orvex-lookup", "fleet-agent"}, ""}},
      {false, {" chart-server , chart-server ,chart-warmer "}, {{"chart-server", "chart-warmer"}, ""}},
      {false, {"fleet-agent"}, {{"fleet-agent"}, ""}},
      {false, {"\u3000chart-server\u00a0,\u2028path-planner\t"}, {{"chart-server", "path-planner"}, ""}},
      {false, {"fleet-agent", "chart-server", "fleet-agent"}, {{"chart-server", "fleet-agent"}, ""}},
      {false, {""}, {{}, NONE}},
      {false, {","}, {{}, NONE}},
      {false, {" , ", ""}, {{}, NONE}},
      {false, {}, {{}, NONE}},
      {false, {"all"}, {{}, "Unsupported binary 'all'" + ALLOWED}},
      {false, {"Chart-Server"}, {{}, "Unsupported binary 'Chart-Server'" + ALLOWED}},
      {false, {"chart-server,bogus1,bogus2"}, {{}, "Unsupported binary 'bogus1'" + ALLOWED}},
      {false, {"orvex guide"}, {{}, "Unsupported binary 'orvex guide'" + ALLOWED}},
      {false, {" bogus "}, {{}, "Unsupported binary 'bogus'" + ALLOWED}},
      {false, {"chart-server\u200b"}, {{}, "Unsupported binary 'chart-server\u200b'" + ALLOWED}},
  };
  for (const auto& c : cases) {
    const Outcome got = outcome_of(catalogue::ordered_target_binaries(c.all, c.names));
    EXPECT_EQ(got.targets, c.expected.targets) << ::testing::PrintToString(c.names);
    EXPECT_EQ(got.error, c.expected.error) << ::testing::PrintToString(c.names);
  }
}

TEST(Catalogue, RemoteFieldTargets) {
  struct Case {
    std::string field;
    Outcome expected;
  };
  // Here "all" is accepted in any case, but only as the whole trimmed field. A blank field gets
  // REQUIRED, whereas a lone comma counts as a list without names and gets NONE.
  const Case cases[] = {
      {" ALL ", {ALL_ORDERED, ""}},
      {"aLl", {ALL_ORDERED, ""}},
      {"\u00a0all\n", {ALL_ORDERED, ""}},
      {"all,fleet-agent", {{}, "Unsupported binary 'all'" + ALLOWED}},
      {"alll", {{}, "Unsupported binary 'alll'" + ALLOWED}},
      {"", {{}, REQUIRED}},
      {"  ", {{}, REQUIRED}},
      {"\u3000", {{}, REQUIRED}},
      {",", {{}, NONE}},
      {"fleet-agent,chart-server,fleet-agent", {{"chart-server", "fleet-agent"}, ""}},
      {" path-planner ", {{"path-planner"}, ""}},
  };
  for (const auto& c : cases) {
    const Outcome got = outcome_of(catalogue::ordered_targets_from_binary_field(c.field));
    EXPECT_EQ(got.targets, c.expected.targets) << c.field;
    EXPECT_EQ(got.error, c.expected.error) << c.field;
  }
}

TEST(Catalogue, UnitsAndObjectsComeFromOneTable) {
  // The unit name cannot be derived from the binary name: the "-server" part is missing in it.
  EXPECT_EQ(catalogue::find_catalogue_entry("orvex-guide-server")->unit, "orvex-guide.service");
  EXPECT_EQ(catalogue::find_catalogue_entry("path-planner")->object, "path-planner-latest.firmware");
  // The lookup is case-sensitive and gives a null pointer for an unknown name.
  EXPECT_EQ(catalogue::find_catalogue_entry("Fleet-Agent"), nullptr);
  // Object names do follow one pattern, which a newly added entry must keep.
  for (const auto& entry : catalogue::ALLOWED_BINARIES) {
    EXPECT_EQ(entry.object, std::string(entry.binary) + "-latest.firmware");
  }
}

}  // namespace
}  // namespace orvex::engine
