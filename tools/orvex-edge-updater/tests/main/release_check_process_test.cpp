// `--check` and a one-shot plan with the release index, as the real
// executable runs them against a loopback firmware server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <regex>

#include <nlohmann/json.hpp>

#include "files/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "support/firmware_server_process.hpp"
#include "support/release_index_file.hpp"
#include "support/synthetic_builds.hpp"
#include "support/testing.hpp"

namespace orvex {
namespace {

using orvex::testing::index_build;
using orvex::testing::IndexBuild;
using orvex::testing::IndexContents;
using orvex::testing::object_file_name;
using orvex::testing::read_file;
using orvex::testing::write_file;
namespace fs = std::filesystem;

// Seconds since the epoch, the unit in which the index gives its publishing and expiry times.
std::int64_t now_unix() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Gives each test a device of its own under one temporary directory: objects is what the server
// offers, bin holds the installed programs, and state is where the updater keeps what it saw.
// Tests call publish_tree when they need a full index, start the executable through run, then
// judge it by its output, the files left behind and the server's request log.
class ReleaseCheckProcess : public ::testing::Test {
 protected:
  ReleaseCheckProcess() {
    fs::create_directories(dir_ / "objects");
    fs::create_directories(dir_ / "bin");
    // The tests take a missing timeout.log as proof that no unit command was run.
    tools_ = orvex::testing::install_fake_timeout(dir_ / "tools");
    write_file(dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
  }

  // Runs the executable in the test's device environment. By default it writes text and has the
  // release index switched off; --check reads the index all the same. If the process cannot be
  // started, the test is marked failed and an empty result is returned, so the caller's own checks
  // still run.
  platform::CommandOutput run(const std::vector<std::string>& args, const std::string& jsonl = "0",
                              const std::string& release = "off", const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = orvex::testing::device_environment(dir_.path(), tools_);
    argv.insert(argv.end(), {"ORVEX_EDGE_UPDATER_MACHINE_ID_FILE=" + (dir_ / "machine-id").string(),
                             "ORVEX_FIRMWARE_RELEASE=" + release, "ORVEX_EDGE_UPDATER_PROGRESS_JSONL=" + jsonl});
    // These settings have to come before the program's words, since whatever follows those is an
    // argument to the program.
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    for (auto& word : orvex::testing::program_command(ORVEX_BINARY)) argv.push_back(std::move(word));
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::run_command(argv);
    EXPECT_TRUE(out) << out.error().one_line();
    return out ? *out : platform::CommandOutput{};
  }

  // Every case of a check at once: chart-server on the published build,
  // path-planner one build behind with a patch, chart-warmer not installed,
  // orvex-lookup held back at 0 %, fleet-agent and orvex-guide-server not
  // in the index. Unsigned: no keys are configured.
  void publish_tree() {
    IndexBuild planner = index_build("path-planner", planner_next_);
    // The patch applies to the build with this digest, which is the one installed below. It is
    // only listed, with no file written for it, so 210 is simply the size a check reports.
    planner.patches.push_back({platform_sha(planner_old_), "patches/p.patch", 210, std::string(64, 'e')});
    // The index offers the chart bytes while planner_old_ is installed under this name. The builds
    // differ, so only the 0 percent keeps the updater from fetching.
    IndexBuild lookup = index_build("orvex-lookup", chart_);
    lookup.percent = "0";
    // Sequence 3, published a minute ago and valid for a week, so the index is current whenever
    // the test runs.
    index_ = {3, now_unix() - 60, now_unix() + 7 * 24 * 3600,
              {index_build("chart-server", chart_), planner, index_build("chart-warmer", warmer_), lookup}};
    orvex::testing::write_release_index(dir_ / "objects", orvex::testing::release_index_json(index_),
                                        index_.published_at, nullptr);
    write_file(dir_ / "bin" / "chart-server", chart_);
    write_file(dir_ / "bin" / "path-planner", planner_old_);
    write_file(dir_ / "bin" / "orvex-lookup", planner_old_);
  }

  // The digest depends on the bytes alone here, so the name passed in does not matter.
  static std::string platform_sha(const std::string& bytes) {
    return index_build("x", bytes).sha256;
  }

  std::string base() const { return server_.url("/Orvex/"); }

  orvex::testing::TempDir dir_;
  fs::path tools_;
  // Has to follow dir_, because members are initialised in the order they are declared and this
  // one uses its path. It is also destroyed before dir_, so the server goes before its directory
  // does.
  orvex::testing::FirmwareServerProcess server_{dir_ / "objects", dir_ / "requests.log"};
  const std::string chart_ = orvex::testing::build_of(4000, 1);
  const std::string planner_old_ = orvex::testing::build_of(5000, 2);
  const std::string planner_next_ = orvex::testing::rebuilt(planner_old_, 3);
  // 3000 bytes, the size expected for the full chart-warmer build.
  const std::string warmer_ = orvex::testing::build_of(3000, 4);
  IndexContents index_;
};

TEST_F(ReleaseCheckProcess, CheckTellsWhatAPlanWouldDoAndChangesNothing) {
  publish_tree();
  const auto r = run({"--check", "--base-url", base()});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stderr_bytes, "");
  // Messages show only the first 12 hex digits of a build's digest.
  const std::string chart = index_build("x", chart_).sha256.substr(0, 12);
  const std::string planner = index_build("x", planner_next_).sha256.substr(0, 12);
  const std::string warmer = index_build("x", warmer_).sha256.substr(0, 12);
  // Lines come in the updater's order, not that of the index. Only two targets add to the total:
  // 3000 bytes for chart-warmer and 210 for the patch make 3210. The expiry time varies from run
  // to run, so its 23 characters are copied from the output itself, which checks their length and
  // place but not their value.
  EXPECT_EQ(r.stdout_bytes,
            "orvex-lookup: held back: build " + chart + " is rolled out to 0 % of devices; nothing to fetch\n"
            "orvex-guide-server: not published in the release index; nothing to fetch\n"
            "chart-server: already build " + chart + "; nothing to fetch or restart\n"
            "chart-warmer: would fetch the full build to build " + warmer + " (3000 bytes)\n"
            "path-planner: would fetch the patch from the installed build to build " + planner + " (210 bytes)\n"
            "fleet-agent: not published in the release index; nothing to fetch\n"
            "Release index sequence 3, expires " +
                r.stdout_bytes.substr(r.stdout_bytes.rfind("expires ") + 8, 23) +
                ": a plan would fetch 3210 bytes in all\n");
  // The index only (unsigned: no keys), no object, no unit command, no file changed.
  EXPECT_EQ(read_file(dir_ / "requests.log"), "GET /Orvex/release.json\n");
  EXPECT_FALSE(fs::exists(dir_ / "timeout.log"));
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
  EXPECT_TRUE(read_file(dir_ / "bin" / "path-planner") == planner_old_);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "chart-warmer"));
  // What the check saw is kept.
  const auto seen = nlohmann::json::parse(read_file(dir_ / "state" / "release-check.json"));
  EXPECT_EQ(seen["sequence"], 3);
  EXPECT_EQ(seen["binaries"]["orvex-lookup"]["outcome"], "held_back");
  // "fetched" is the outcome a plan would have: chart-warmer is still not installed at this point.
  EXPECT_EQ(seen["binaries"]["chart-warmer"]["outcome"], "fetched");

  // --status shows it with the release index on, and only then.
  const auto status = run({"--status"}, "0", "on");
  EXPECT_NE(status.stdout_bytes.find("RELEASE BUILD"), std::string::npos) << status.stdout_bytes;
  EXPECT_NE(status.stdout_bytes.find("Release index: sequence 3, expires "), std::string::npos);
  // The dot does not match a line break, so the digest and the outcome have to stand on
  // chart-warmer's own row.
  EXPECT_TRUE(std::regex_search(status.stdout_bytes, std::regex("\nchart-warmer .* " + warmer + " +fetched\n")))
      << status.stdout_bytes;
  EXPECT_EQ(run({"--status"}).stdout_bytes.find("RELEASE"), std::string::npos);
  const auto status_json = nlohmann::json::parse(run({"--status"}, "1", "on").stdout_bytes);
  EXPECT_EQ(status_json["release"]["sequence"], 3);
  EXPECT_EQ(status_json["binaries"][0]["release_outcome"], "not_published");
  // Entries have a fixed order, and orvex-lookup is the only build held back, so it has to be the
  // second.
  EXPECT_EQ(status_json["binaries"][1]["release_outcome"], "held_back");

  const auto json = run({"--check", "--binary", "path-planner,fleet-agent", "--base-url", base()}, "1");
  EXPECT_EQ(json.exit_code, 0) << json.stderr_bytes;
  const auto lines = orvex::testing::split_lines(json.stdout_bytes);
  // One line for each of the two named targets, then the total. This has to be an ASSERT, because
  // the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << json.stdout_bytes;
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["ty"], "check");
  EXPECT_EQ(first["binary"], "path-planner");
  EXPECT_EQ(first["outcome"], "fetched");
  EXPECT_EQ(first["fetch"], "patch");
  EXPECT_EQ(first["bytes"], 210);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["outcome"], "not_published");
  const auto total = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(total["ty"], "check_total");
  EXPECT_EQ(total["sequence"], 3);
  // The total covers the named targets only, so chart-warmer's 3000 bytes are left out.
  EXPECT_EQ(total["bytes"], 210);
}

TEST_F(ReleaseCheckProcess, CheckOfARefusedOrMissingIndexExitsOne) {
  // Nothing has been published yet, so the server has no index to give.
  const auto missing = run({"--check", "--base-url", base()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.stdout_bytes, "");
  EXPECT_NE(missing.stderr_bytes.find("cannot fetch the release index"), std::string::npos) << missing.stderr_bytes;

  // Published at 1000 and expired at 2000 seconds after the epoch, so it is out of date on
  // whatever day the test runs.
  IndexContents expired{1, 1000, 2000, {index_build("chart-server", chart_)}};
  orvex::testing::write_release_index(dir_ / "objects", orvex::testing::release_index_json(expired), 1000, nullptr);
  const auto refused = run({"--check", "--base-url", base()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.stderr_bytes.find("was refused: it expired"), std::string::npos) << refused.stderr_bytes;

  // The two modes exclude each other, and status 2 sets this usage error apart from the 1 of a
  // failed check.
  EXPECT_EQ(run({"--check", "--status"}).exit_code, 2);
}

// One plan, one index: the targets share it, and only what changed is
// fetched (the object for chart-warmer; the patch is not published here).
TEST_F(ReleaseCheckProcess, PlanFetchesTheIndexOnceForAllTargets) {
  publish_tree();
  // The only object put on the server, so chart-warmer is the one target that can be fetched.
  write_file(dir_ / "objects" / object_file_name(warmer_), warmer_);
  const auto r = run({"--all", "--base-url", base()}, "0", "on");
  // path-planner's listed patch is not on the server: the plan goes on to
  // its full object, which is not there either, and fails there.
  EXPECT_EQ(r.exit_code, 1) << r.stdout_bytes << r.stderr_bytes;
  const auto asked = orvex::testing::split_lines(read_file(dir_ / "requests.log"));
  // The exact list also shows who asks for nothing: the target already up to date, the one held
  // back and the two that are not published. A missing patch leads to a request for the full
  // object.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /Orvex/release.json",
                                             "GET /Orvex/builds/chart-warmer/" + object_file_name(warmer_),
                                             "GET /Orvex/patches/p.patch",
                                             "GET /Orvex/builds/path-planner/" + object_file_name(planner_next_)}));
  // The failure of path-planner later in the plan does not undo a target that was already
  // installed.
  EXPECT_TRUE(read_file(dir_ / "bin" / "chart-warmer") == warmer_);
  EXPECT_NE(r.stdout_bytes.find("'chart-server' is already build"), std::string::npos) << r.stdout_bytes;
  // The text after << is evaluated only when the check fails, so the log is not read while it is
  // absent.
  EXPECT_FALSE(fs::exists(dir_ / "timeout.log")) << read_file(dir_ / "timeout.log");
}

// A process at work holds the hold file: a one-shot run fetches and stops
// nothing, says so, ends with 0 and is counted; once the lock is given up
// the next run updates.
TEST_F(ReleaseCheckProcess, LockedHoldFileHoldsAOneShotRun) {
  publish_tree();
  write_file(dir_ / "objects" / object_file_name(warmer_), warmer_);
  fs::create_directories(dir_ / "metrics");
  write_file(dir_ / "hold", "");
  const std::vector<std::string> env{"ORVEX_EDGE_UPDATER_HOLD_FILE=" + (dir_ / "hold").string(),
                                     "ORVEX_EDGE_UPDATER_METRICS_DIR=" + (dir_ / "metrics").string()};
  {
    // The lock belongs to this open file, so the updater meets it when it opens the hold file
    // itself. O_CLOEXEC keeps the descriptor out of the child processes. The braces end the
    // holder's life, and with it the lock, before the last run.
    files::UniqueFd holder(::open((dir_ / "hold").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    const auto held = run({"--binary", "chart-warmer", "--base-url", base()}, "0", "on", env);
    EXPECT_EQ(held.exit_code, 0) << held.stderr_bytes;
    EXPECT_EQ(held.stdout_bytes, "orvex-edge-updater: " + (dir_ / "hold").string() +
                                     " is locked by another process (a hold): nothing was fetched or stopped\n");
    // Not even the index was asked for: the server has logged no request.
    EXPECT_FALSE(fs::exists(dir_ / "requests.log"));
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "chart-warmer"));
    // The line break in front keeps the match off a comment line that mentions the metric, and the
    // one behind keeps 1 from matching 10.
    EXPECT_NE(read_file(dir_ / "metrics" / "orvex_edge_updater.prom").find("\norvex_edge_updater_held_runs_total 1\n"),
              std::string::npos);
    // Parsing the whole of stdout as one value shows that a held run writes a single event. This
    // run is also the second to be counted.
    const auto json = run({"--binary", "chart-warmer", "--base-url", base()}, "1", "on", env);
    EXPECT_EQ(nlohmann::json::parse(json.stdout_bytes)["phase"], "held");
  }
  const auto free = run({"--binary", "chart-warmer", "--base-url", base()}, "0", "on", env);
  EXPECT_EQ(free.exit_code, 0) << free.stdout_bytes << free.stderr_bytes;
  EXPECT_TRUE(read_file(dir_ / "bin" / "chart-warmer") == warmer_);
  // Still 2: the count carries over from one process to the next, and a run that was not held
  // leaves it alone.
  EXPECT_NE(read_file(dir_ / "metrics" / "orvex_edge_updater.prom").find("\norvex_edge_updater_held_runs_total 2\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex
