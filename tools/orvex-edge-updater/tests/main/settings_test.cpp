/*
 * Checks how environment variables become settings, feeding `load_settings` and
 * `load_update_settings` from an in-memory map so no test touches the real process environment.
 * Bad values are compared by their full one-line error text, so any rewording of a message has to
 * be made here too. Most cases run in both one-shot and server mode, because the two must agree on
 * everything except the listen address, which only server mode judges. The first test ties the
 * setting table to the packaged settings file and the manual, so adding or removing a setting
 * means changing all three together.
 */
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace orvex::cli {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// The lambda owns a copy of the map, so the returned lookup outlives its argument but never sees
// later changes to it. An absent name gives nullopt while a variable set to "" gives an empty
// string, and the tests depend on that difference. The map's transparent `std::less<>` lets `find`
// take the string_view directly.
Environment environment_of(const Variables& variables) {
  return [variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A file that cannot be opened gives an empty string rather than an error, so a caller has to
// check the text before drawing conclusions from it.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A set, so the comparisons below ignore the order of the rows and would not notice a name listed
// twice.
std::set<std::string> table_names() {
  std::set<std::string> names;
  for (const SettingRow& row : setting_table()) names.insert(std::string(row.name));
  return names;
}

// Every name matching `pattern` (group 1) in `text`.
std::set<std::string> names_in(const std::string& text, const std::regex& pattern) {
  // Group 1 leaves out the punctuation the pattern needs around a name, so the result compares
  // directly with `table_names()`.
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The packaged settings file lists every setting, commented out, and
// nothing the program does not read; the manual documents each one.
TEST(SettingTable, SettingsFileAndManualListExactlyTheTable) {
  // Without this check a wrong path would show up only as a long list of missing names.
  const std::string defaults = read_text(ORVEX_SETTINGS_FILE);
  ASSERT_FALSE(defaults.empty());
  // The name must follow "\n#" with no space and be followed by "=", so prose such as "# ORVEX_X
  // is ..." is not counted. A setting that appears only without its "#" is missing from the set
  // and fails the comparison.
  EXPECT_EQ(names_in(defaults, std::regex(R"(\n#((?:ORVEX|HALVORKIN)_[A-Z0-9_]+)=)")), table_names());

  const std::string manual = read_text(ORVEX_MANUAL_SOURCE);
  const size_t environment = manual.find("\n# ENVIRONMENT\n");
  ASSERT_NE(environment, std::string::npos);
  // Searching from `environment + 1` skips the heading's own line feed, so the section ends at the
  // next top-level heading. If there is none, `find` gives npos, the count becomes huge and
  // `substr` stops at the end of the text.
  const std::string section = manual.substr(environment, manual.find("\n# ", environment + 1) - environment);
  // A name counts only in asterisks at the start of a line or after a comma and a space, which
  // covers entries like "*A*, *B*". A mention in the middle of a sentence does not count as
  // documentation.
  EXPECT_EQ(names_in(section, std::regex(R"((?:\n|, )\*((?:ORVEX|HALVORKIN)_[A-Z0-9_]+)\*)")), table_names());
}

TEST(SettingTable, UnsetVariablesGiveTheDefaults) {
  const auto settings = load_settings(environment_of({}), SettingUse::server);
  ASSERT_TRUE(settings) << settings.error().one_line();
  // The address is filled in from its default here because the settings are loaded for server
  // mode.
  EXPECT_EQ(http2::canonical_text(settings->server.address), "0.0.0.0:50054");
  EXPECT_EQ(settings->update.bin_dir, "/data/halvorkin/bin");
  EXPECT_EQ(settings->update.base_url, "");
  EXPECT_EQ(settings->update.firmware_keys_path, "");
  EXPECT_EQ(settings->server.access.tls_cert, "");
  EXPECT_FALSE(settings->progress_json_lines);
  // Downloads as they always were: one attempt, no rate limit, 1 GiB at most.
  EXPECT_EQ(settings->update.download.retries, 0U);
  // 0 means no limit, not a stopped download.
  EXPECT_EQ(settings->update.download.max_rate, 0U);
  EXPECT_EQ(settings->update.download.max_object_bytes, 1ULL << 30);
}

// The download settings: sizes and rates with binary suffixes, a bounded
// count of retries; an empty value counts as unset.
TEST(SettingTable, DownloadSettingsReadTheirNumbers) {
  struct Case {
    std::string name;
    std::string value;
    std::uint64_t expected;
  };
  // Suffixes work in either case and count in powers of 1024: "512M" is 512 * 2^20 = 536870912
  // bytes. The empty values give the same numbers as unset variables, 1 GiB and 0 retries. 100 is
  // the highest count of retries accepted.
  const std::vector<Case> cases{
      {"ORVEX_FIRMWARE_MAX_SIZE", "512M", 512ULL << 20},
      {"ORVEX_FIRMWARE_MAX_SIZE", "2g", 2ULL << 30},
      {"ORVEX_FIRMWARE_MAX_SIZE", "4096", 4096},
      {"ORVEX_FIRMWARE_MAX_SIZE", "", 1ULL << 30},
      {"ORVEX_FIRMWARE_DOWNLOAD_RETRIES", "5", 5},
      {"ORVEX_FIRMWARE_DOWNLOAD_RETRIES", "100", 100},
      {"ORVEX_FIRMWARE_DOWNLOAD_RETRIES", "", 0},
      {"ORVEX_FIRMWARE_MAX_RATE", "2M", 2ULL << 20},
      {"ORVEX_FIRMWARE_MAX_RATE", "512k", 512ULL << 10},
      {"ORVEX_FIRMWARE_MAX_RATE", "1000", 1000},
      {"ORVEX_FIRMWARE_MAX_RATE", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const auto settings = load_update_settings(environment_of({{c.name, c.value}}));
    ASSERT_TRUE(settings) << settings.error().one_line();
    const engine::DownloadSettings& download = settings->download;
    // Any name other than the two tested here reads the retries, so a case for a further variable
    // needs its own branch.
    const std::uint64_t read = c.name == "ORVEX_FIRMWARE_MAX_SIZE"   ? download.max_object_bytes
                               : c.name == "ORVEX_FIRMWARE_MAX_RATE" ? download.max_rate
                                                                     : download.retries;
    EXPECT_EQ(read, c.expected);
  }
}

// A value that does not parse is one error naming the variable and what it
// expects, in one-shot and server mode alike.
TEST(SettingTable, BadDownloadSettingsAreOneClearError) {
  // Each prefix stops after the opening quote; a case adds the value as shown and the closing
  // quote.
  const std::string size = "ORVEX_FIRMWARE_MAX_SIZE must be a size in bytes above 0, optionally with K, M or G "
                           "(e.g. 512M): got '";
  const std::string retries = "ORVEX_FIRMWARE_DOWNLOAD_RETRIES must be a whole number of retries from 0 to 100: got '";
  const std::string rate = "ORVEX_FIRMWARE_MAX_RATE must be bytes per second, optionally with K or M (e.g. 512K; "
                           "0: no limit): got '";
  // Zero is refused as a size although it is valid as a rate, and G is a suffix for sizes only.
  // The two long sizes overflow differently: the first has too many digits for 64 bits, while
  // 18014398509481984 is 2^54, which fits until K multiplies it to exactly 2^64. Spaces are not
  // trimmed, and a byte that is not UTF-8 appears in the message as the replacement character
  // U+FFFD.
  const std::vector<std::pair<Variables, std::string>> cases{
      {{{"ORVEX_FIRMWARE_MAX_SIZE", "0"}}, size + "0'"},
      {{{"ORVEX_FIRMWARE_MAX_SIZE", "1T"}}, size + "1T'"},
      {{{"ORVEX_FIRMWARE_MAX_SIZE", "-1"}}, size + "-1'"},
      {{{"ORVEX_FIRMWARE_MAX_SIZE", "99999999999999999999"}}, size + "99999999999999999999'"},
      {{{"ORVEX_FIRMWARE_MAX_SIZE", "18014398509481984K"}}, size + "18014398509481984K'"},
      {{{"ORVEX_FIRMWARE_DOWNLOAD_RETRIES", "101"}}, retries + "101'"},
      {{{"ORVEX_FIRMWARE_DOWNLOAD_RETRIES", "3K"}}, retries + "3K'"},
      {{{"ORVEX_FIRMWARE_DOWNLOAD_RETRIES", " 3"}}, retries + " 3'"},
      {{{"ORVEX_FIRMWARE_MAX_RATE", "2G"}}, rate + "2G'"},
      {{{"ORVEX_FIRMWARE_MAX_RATE", "fast"}}, rate + "fast'"},
      {{{"ORVEX_FIRMWARE_MAX_RATE", "1.5M"}}, rate + "1.5M'"},
      {{{"ORVEX_FIRMWARE_MAX_RATE", "\xFF"}}, rate + "\xEF\xBF\xBD'"},
  };
  for (const auto& [variables, error] : cases) {
    for (const SettingUse mode : {SettingUse::one_shot, SettingUse::server}) {
      const auto settings = load_settings(environment_of(variables), mode);
      ASSERT_FALSE(settings) << error;
      EXPECT_EQ(settings.error().one_line(), error);
    }
  }
}

// How units are stopped and started: sudo unless exactly "polkit" is set;
// any other value is one clear error in one-shot and server mode alike.
TEST(SettingTable, UnitControlIsSudoOrPolkit) {
  using engine::UnitControl;
  const std::vector<std::pair<Variables, UnitControl>> valid{
      {{}, UnitControl::sudo},
      {{{"ORVEX_EDGE_UPDATER_UNIT_CONTROL", ""}}, UnitControl::sudo},
      {{{"ORVEX_EDGE_UPDATER_UNIT_CONTROL", "sudo"}}, UnitControl::sudo},
      {{{"ORVEX_EDGE_UPDATER_UNIT_CONTROL", "polkit"}}, UnitControl::polkit},
  };
  for (const auto& [variables, control] : valid) {
    for (const SettingUse mode : {SettingUse::one_shot, SettingUse::server}) {
      const auto settings = load_settings(environment_of(variables), mode);
      ASSERT_TRUE(settings) << settings.error().one_line();
      EXPECT_EQ(settings->update.unit_control, control);
    }
  }
  // Each pair is the value set and how the message shows it; they differ only for the byte that is
  // not UTF-8. Matching is exact, so other capitals, a trailing space or added arguments are all
  // refused.
  const std::vector<std::pair<std::string, std::string>> invalid{
      {"Polkit", "Polkit"}, {"polkit ", "polkit "}, {"sudo -n", "sudo -n"}, {"pkexec", "pkexec"}, {"\xFF", "\xEF\xBF\xBD"}};
  for (const auto& [value, shown] : invalid) {
    for (const SettingUse mode : {SettingUse::one_shot, SettingUse::server}) {
      const auto settings = load_settings(environment_of({{"ORVEX_EDGE_UPDATER_UNIT_CONTROL", value}}), mode);
      ASSERT_FALSE(settings) << value;
      EXPECT_EQ(settings.error().one_line(), "ORVEX_EDGE_UPDATER_UNIT_CONTROL must be sudo or polkit: got '" + shown + "'");
    }
  }
}

// Firmware deltas: off unless exactly "on" is set; any other value is one
// clear error, as the unit control's.
TEST(SettingTable, FirmwareDeltaIsOnOrOff) {
  const std::vector<std::pair<Variables, bool>> valid{
      {{}, false},
      {{{"ORVEX_FIRMWARE_DELTA", ""}}, false},
      {{{"ORVEX_FIRMWARE_DELTA", "off"}}, false},
      {{{"ORVEX_FIRMWARE_DELTA", "on"}}, true},
  };
  for (const auto& [variables, on] : valid) {
    for (const SettingUse mode : {SettingUse::one_shot, SettingUse::server}) {
      const auto settings = load_settings(environment_of(variables), mode);
      ASSERT_TRUE(settings) << settings.error().one_line();
      EXPECT_EQ(settings->update.firmware_delta, on);
    }
    // The loader used for single updates must agree with the full one, since both fill the same
    // field.
    const auto update = load_update_settings(environment_of(variables));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->firmware_delta, on);
  }
  // As with the unit control, capitals and a trailing space count, and common spellings of yes are
  // not accepted.
  for (const std::string value : {"On", "1", "yes", "on "}) {
    const auto settings = load_settings(environment_of({{"ORVEX_FIRMWARE_DELTA", value}}), SettingUse::server);
    ASSERT_FALSE(settings) << value;
    EXPECT_EQ(settings.error().one_line(), "ORVEX_FIRMWARE_DELTA must be on or off: got '" + value + "'");
  }
}

// Each case carries its own predicate because the cases look at different fields. What happens to
// bytes that are not UTF-8 depends on the variable: the address, the binaries' directory and the
// base URL fall back to their defaults, while the keys path keeps its bytes.
TEST(SettingTable, ValuesAreReadAsTheirVariablesSay) {
  struct Case {
    Variables variables;
    std::function<bool(const Settings&)> holds;
    std::string what;
  };
  const std::vector<Case> cases{
      {{{"ORVEX_EDGE_UPDATER_GRPC_ADDR", "[::1]:7"}},
       [](const Settings& s) { return http2::canonical_text(s.server.address) == "[::1]:7"; }, "IPv6 address"},
      // Not text: the default, as if unset.
      {{{"ORVEX_EDGE_UPDATER_GRPC_ADDR", "\xFF"}},
       [](const Settings& s) { return http2::canonical_text(s.server.address) == "0.0.0.0:50054"; }, "address not UTF-8"},
      {{{"HALVORKIN_BIN_DIR", "/srv/bin"}}, [](const Settings& s) { return s.update.bin_dir == "/srv/bin"; }, "bin dir"},
      {{{"HALVORKIN_BIN_DIR", "/srv/\xFF"}},
       [](const Settings& s) { return s.update.bin_dir == "/data/halvorkin/bin"; }, "bin dir not UTF-8"},
      {{{"ORVEX_FIRMWARE_BASE_URL", "https://env.example/\xFF"}},
       [](const Settings& s) { return s.update.base_url.empty(); }, "base URL not UTF-8 counts as unset"},
      {{{"ORVEX_FIRMWARE_BASE_URL", " https://fw.example/ "}},
       [](const Settings& s) { return s.update.base_url == " https://fw.example/ "; }, "base URL kept as set"},
      // A path need not be UTF-8, and a bad one must fail the update later.
      {{{"ORVEX_FIRMWARE_PUBLIC_KEYS", "/etc/\xFF.pub"}},
       [](const Settings& s) { return s.update.firmware_keys_path == "/etc/\xFF.pub"; }, "keys path bytes"},
      {{{"ORVEX_EDGE_UPDATER_TOKEN_FILE", "/etc/token"}, {"ORVEX_EDGE_UPDATER_TLS_CLIENT_CA", "/ca.pem"}},
       [](const Settings& s) { return s.server.access.token_file == "/etc/token" && s.server.access.tls_client_ca == "/ca.pem"; },
       "access files"},
  };
  for (const auto& c : cases) {
    const auto settings = load_settings(environment_of(c.variables), SettingUse::server);
    ASSERT_TRUE(settings) << c.what << ": " << settings.error().one_line();
    EXPECT_TRUE(c.holds(*settings)) << c.what;
  }
}

// An empty address is an error here, unlike the empty download settings, which count as unset. The
// other texts fail for a host name instead of a numeric address, a missing port, and a port above
// 65535.
TEST(SettingTable, ABadAddressStopsServerModeOnlyWithOneClearError) {
  for (const char* text : {"", "localhost:50054", "0.0.0.0", "0.0.0.0:70000"}) {
    const Variables variables{{"ORVEX_EDGE_UPDATER_GRPC_ADDR", text}};
    const auto settings = load_settings(environment_of(variables), SettingUse::server);
    ASSERT_FALSE(settings) << text;
    EXPECT_EQ(settings.error().one_line(),
              "ORVEX_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054): invalid socket address "
              "syntax");
    // One-shot mode must still load with the same variables, so a bad listen address cannot block
    // an update that never listens.
    EXPECT_TRUE(load_settings(environment_of(variables), SettingUse::one_shot)) << text;
  }
}

// Server mode reads what every update needs anew for each one.
TEST(SettingTable, UpdateSettingsAreReadAtEachCall) {
  Variables variables{{"HALVORKIN_BIN_DIR", "/first"}};
  // Captures the map by reference and builds a fresh lookup for every name, so edits between two
  // loads are seen. Passing `environment_of(variables)` itself would freeze the first values and
  // defeat the test.
  const Environment environment = [&variables](std::string_view name) { return environment_of(variables)(name); };
  ASSERT_EQ(load_update_settings(environment)->bin_dir, "/first");
  // Only the map changes from here on; the environment object stays the same, so a loader that
  // remembered its first answer would still return "/first".
  variables["HALVORKIN_BIN_DIR"] = "/second";
  variables["ORVEX_FIRMWARE_BASE_URL"] = "https://next.example/Orvex/";
  variables["ORVEX_EDGE_UPDATER_UNIT_CONTROL"] = "polkit";
  const auto second = load_update_settings(environment);
  EXPECT_EQ(second->bin_dir, "/second");
  EXPECT_EQ(second->base_url, "https://next.example/Orvex/");
  EXPECT_EQ(second->unit_control, engine::UnitControl::polkit);
}

}  // namespace
}  // namespace orvex::cli
