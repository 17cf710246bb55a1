// Both sides of the release index together: a tree written and signed by the
// real orvex-firmware-publish (key from the real minisign tool), served
// file for file from its directories, and real one-shot `--all` runs with
// the release index and deltas on, as a scheduled check runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "support/firmware_server_process.hpp"
#include "support/minisign_tool.hpp"
#include "support/synthetic_builds.hpp"
#include "support/testing.hpp"

namespace orvex {
namespace {

using orvex::testing::read_file;
using orvex::testing::split_lines;
using orvex::testing::write_file;
namespace fs = std::filesystem;

const std::vector<std::string> BINARIES = {"fleet-agent",  "orvex-lookup", "orvex-guide-server",
                                           "chart-server", "chart-warmer", "path-planner"};

class ReleasePublishedTree : public ::testing::Test {
 protected:
  ReleasePublishedTree() : keys_(orvex::testing::make_minisign_key_pair(dir_.path(), "fleet")) {
    fs::create_directories(dir_ / "tree");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "builds");
    tools_ = orvex::testing::install_fake_timeout(dir_ / "tools");
    write_file(dir_ / "machine-id", "5f1d7a0c2b6e4e8f9a3c1d2e3f405162\n");
  }

  static platform::CommandOutput run_checked(std::vector<std::string> argv) {
    auto out = platform::run_command(argv);
    EXPECT_TRUE(out) << out.error().one_line();
    return out ? *out : platform::CommandOutput{};
  }

  // The publisher as a build host runs it, signing with the fleet's key.
  platform::CommandOutput publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "-u", "ORVEX_PUBLISH_PASSWORD_FILE"};
    for (auto& word : orvex::testing::program_command(ORVEX_PUBLISH_BINARY)) argv.push_back(std::move(word));
    argv.insert(argv.end(), {"--key", keys_.secret_key.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_checked(argv);
    EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes << out.stderr_bytes;
    return out;
  }

  // Publishes `builds` (name to bytes) in one command.
  void publish_builds(const std::map<std::string, std::string>& builds) {
    std::vector<std::string> args{(dir_ / "tree").string()};
    for (const auto& [name, bytes] : builds) {
      const fs::path file = dir_ / "builds" / (name + "-" + std::to_string(++build_files_));
      write_file(file, bytes);
      args.push_back(name + "=" + file.string());
    }
    publish(args);
  }

  // One one-shot `--all` as the check's service runs it; clears the request
  // and unit command logs first, so each run's own are read after it.
  platform::CommandOutput run_all() {
    fs::remove(dir_ / "requests.log");
    fs::remove(dir_ / "requests.log.stats");
    fs::remove(dir_ / "timeout.log");
    std::vector<std::string> argv = orvex::testing::device_environment(dir_.path(), tools_);
    argv.insert(argv.end(), {"ORVEX_EDGE_UPDATER_MACHINE_ID_FILE=" + (dir_ / "machine-id").string(),
                             "ORVEX_FIRMWARE_PUBLIC_KEYS=" + keys_.public_key.string(), "ORVEX_FIRMWARE_RELEASE=on",
                             "ORVEX_FIRMWARE_DELTA=on", "ORVEX_EDGE_UPDATER_PROGRESS_JSONL=1"});
    for (auto& word : orvex::testing::program_command(ORVEX_BINARY)) argv.push_back(std::move(word));
    // The tree's files by their own paths, with an ETag from their bytes.
    argv.insert(argv.end(), {"--all", "--base-url", server_.url("/Orvex/etag=content/tree/")});
    return run_checked(argv);
  }

  // The last phase each binary reported.
  static std::map<std::string, std::string> final_phases(const std::string& jsonl) {
    std::map<std::string, std::string> phases;
    for (const auto& line : split_lines(jsonl)) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.contains("binary") || !event.contains("phase")) continue;
      phases[event["binary"].get<std::string>()] = event["phase"].get<std::string>();
    }
    return phases;
  }

  std::vector<std::string> requests() const {
    if (!fs::exists(dir_ / "requests.log")) return {};
    return split_lines(read_file(dir_ / "requests.log"));
  }

  std::vector<std::string> unit_commands() const {
    if (!fs::exists(dir_ / "timeout.log")) return {};
    return split_lines(read_file(dir_ / "timeout.log"));
  }

  nlohmann::json index() const { return nlohmann::json::parse(read_file(dir_ / "tree" / "release.json")); }

  orvex::testing::TempDir dir_;
  orvex::testing::MinisignKeyPair keys_;
  fs::path tools_;
  orvex::testing::FirmwareServerProcess server_{dir_ / "tree", dir_ / "requests.log"};
  unsigned build_files_ = 0;
};

TEST_F(ReleasePublishedTree, DeviceFetchesOnlyWhatThePublisherChanged) {
  std::map<std::string, std::string> first;
  for (unsigned i = 0; i < BINARIES.size(); ++i) first[BINARIES[i]] = orvex::testing::build_of(6000 + 500 * i, 10 + i);
  publish_builds(first);

  // First run: every build installed from its object.
  const auto installed = run_all();
  ASSERT_EQ(installed.exit_code, 0) << installed.stdout_bytes << installed.stderr_bytes;
  for (const auto& name : BINARIES) EXPECT_TRUE(read_file(dir_ / "bin" / name) == first[name]) << name;
  auto asked = requests();
  EXPECT_EQ(asked.size(), 2 + BINARIES.size()) << installed.stdout_bytes;
  for (const auto& name : BINARIES) {
    const std::string object = index()["binaries"][name]["object"];
    EXPECT_NE(std::find(asked.begin(), asked.end(), "GET /Orvex/etag=content/tree/" + object), asked.end())
        << name << " " << object;
  }

  // Nothing changed: the index alone, answered 304 (the accepted copy and
  // its checked signature stand), every target unchanged, no unit touched.
  const auto again = run_all();
  ASSERT_EQ(again.exit_code, 0) << again.stdout_bytes << again.stderr_bytes;
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /Orvex/etag=content/tree/release.json"}) << again.stdout_bytes;
  EXPECT_EQ(split_lines(read_file(dir_ / "requests.log.stats"))[0].substr(0, 4), "304 ");
  for (const auto& name : BINARIES) EXPECT_EQ(final_phases(again.stdout_bytes)[name], "unchanged") << name;
  EXPECT_EQ(unit_commands(), std::vector<std::string>{});

  // A new build of chart-server at 100 %: its patch from the installed
  // build, named by the index, and one stop and start of its unit.
  const std::string chart_next = orvex::testing::rebuilt(first["chart-server"], 21);
  publish_builds({{"chart-server", chart_next}});
  const auto patched = run_all();
  ASSERT_EQ(patched.exit_code, 0) << patched.stdout_bytes << patched.stderr_bytes;
  EXPECT_TRUE(read_file(dir_ / "bin" / "chart-server") == chart_next);
  const auto entry = index()["binaries"]["chart-server"];
  ASSERT_EQ(entry["patches"].size(), 1u) << entry.dump();
  const std::string patch = entry["patches"].begin().value()["path"];
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /Orvex/etag=content/tree/release.json",
                                                  "GET /Orvex/etag=content/tree/release.json.minisig",
                                                  "GET /Orvex/etag=content/tree/" + patch}))
      << patched.stdout_bytes;
  auto phases = final_phases(patched.stdout_bytes);
  for (const auto& name : BINARIES) {
    if (name != "chart-server") {
      EXPECT_EQ(phases[name], "unchanged") << name;
    }
  }
  int stops = 0;
  int starts = 0;
  for (const auto& line : unit_commands()) {
    if (line.ends_with("systemctl stop chart-server.service")) ++stops;
    if (line.ends_with("systemctl start chart-server.service")) ++starts;
    EXPECT_NE(line.find("chart-server.service"), std::string::npos) << line;
  }
  EXPECT_EQ(stops, 1) << read_file(dir_ / "timeout.log");
  EXPECT_EQ(starts, 1) << read_file(dir_ / "timeout.log");

  // Another build, then its rollout set to 0 %: held back, nothing fetched
  // but the new index and its signature, the installed build kept.
  publish_builds({{"chart-server", orvex::testing::rebuilt(chart_next, 22)}});
  publish({"--set-rollout", "chart-server=0", (dir_ / "tree").string()});
  EXPECT_EQ(index()["binaries"]["chart-server"]["rollout"]["percent"], 0);
  const auto held = run_all();
  ASSERT_EQ(held.exit_code, 0) << held.stdout_bytes << held.stderr_bytes;
  phases = final_phases(held.stdout_bytes);
  EXPECT_EQ(phases["chart-server"], "held_back") << held.stdout_bytes;
  EXPECT_EQ(phases["path-planner"], "unchanged");
  EXPECT_EQ(requests().size(), 2u) << held.stdout_bytes;
  EXPECT_TRUE(read_file(dir_ / "bin" / "chart-server") == chart_next);
  EXPECT_EQ(unit_commands(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex
