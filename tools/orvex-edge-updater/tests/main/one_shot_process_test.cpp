// One-shot runs of the real executable against a loopback firmware server,
// as automation runs them: statuses, what goes to which stream, JSON lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "engine/records/state_store.hpp"
#include "platform/child_process.hpp"
#include "support/firmware_server_process.hpp"
#include "support/testing.hpp"

namespace orvex {
namespace {

using orvex::testing::TempDir;

class OneShotProcess : public ::testing::Test {
 protected:
  OneShotProcess() {
    std::filesystem::create_directories(dir_ / "objects");
    tools_ = orvex::testing::install_fake_timeout(dir_ / "tools");
  }

  void publish(const std::string& binary) {
    orvex::testing::write_file(dir_ / "objects" / (binary + "-latest.firmware"),
                               std::string("\x7F" "ELF", 4) + "new " + binary);
  }

  platform::CommandOutput run(const std::vector<std::string>& args, const std::string& jsonl = "0",
                              const std::vector<std::string>& extra_env = {}) {
    auto out = platform::run_command(command(args, jsonl, extra_env));
    EXPECT_TRUE(out) << out.error().one_line();
    return out ? *out : platform::CommandOutput{};
  }

  // The updater's command line, through `env` for a controlled environment.
  std::vector<std::string> command(const std::vector<std::string>& args, const std::string& jsonl = "0",
                                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = orvex::testing::device_environment(dir_.path(), tools_);
    // The fake systemctl is this test's systemd, also where a system bus runs.
    argv.push_back("ORVEX_EDGE_UPDATER_UNIT_STATES=systemctl");
    argv.push_back("ORVEX_EDGE_UPDATER_PROGRESS_JSONL=" + jsonl);
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    for (auto& word : orvex::testing::program_command(program_)) argv.push_back(std::move(word));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string new_binary(const std::string& binary) const { return std::string("\x7F" "ELF", 4) + "new " + binary; }
  std::string start_call(const std::string& unit) const { return "180 sudo -n systemctl start " + unit + "\n"; }

  std::string base() const { return server_.url("/Orvex/"); }

  TempDir dir_;
  std::string program_ = ORVEX_BINARY;
  std::filesystem::path tools_;
  orvex::testing::FirmwareServerProcess server_{dir_ / "objects", dir_ / "requests.log"};
};

TEST_F(OneShotProcess, SuccessfulUpdatePrintsTextLinesAndExitsZero) {
  publish("chart-warmer");
  const auto r = run({"--binary", "chart-warmer", "--base-url", base()});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(r.stderr_bytes, "");
  const std::string bin = (dir_ / "bin").string();
  const std::string prefix =
      "Planned 1 binary update(s)\n"
      "orvex-edge-updater: [1/1] updating 'chart-warmer' \u2026\n"
      "Downloading " + base() + "chart-warmer-latest.firmware\n"
      "Staged 20 bytes to " + bin + "/chart-warmer.tmp.";
  EXPECT_EQ(r.stdout_bytes.substr(0, prefix.size()), prefix);
  EXPECT_NE(r.stdout_bytes.find("\nNo systemd unit for this binary; replacing file only\nInstalling " + bin +
                                "/chart-warmer.tmp."),
            std::string::npos);
  EXPECT_TRUE(r.stdout_bytes.ends_with("\norvex-edge-updater: 'chart-warmer' updated successfully\n"));
  EXPECT_EQ(orvex::testing::read_file(dir_ / "bin" / "chart-warmer"), std::string("\x7F" "ELF", 4) + "new chart-warmer");
}

// ORVEX_FIRMWARE_DELTA=on from the environment: a patch from the installed
// build is asked for first (none here: 404, then the full object), the
// events and the last-update record say what was fetched, and --status
// shows it only with the setting on.
TEST_F(OneShotProcess, FirmwareDeltasFromTheEnvironmentReachTheUpdateAndTheStatus) {
  std::filesystem::create_directories(dir_ / "bin");
  orvex::testing::write_file(dir_ / "bin" / "chart-warmer", std::string("\x7F" "ELF", 4) + "old chart-warmer");
  publish("chart-warmer");
  const auto r = run({"--binary", "chart-warmer", "--base-url", base()}, "1", {"ORVEX_FIRMWARE_DELTA=on"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
  std::vector<std::string> phases;
  nlohmann::json done;
  for (const auto& line : orvex::testing::split_lines(r.stdout_bytes)) {
    const auto event = nlohmann::json::parse(line);
    phases.push_back(event.value("phase", ""));
    if (phases.back() == "done_target") done = event;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"", "start", "download_patch", "no_patch", "download", "stage", "fetched",
                                              "install", "install", "done_target"}));
  EXPECT_EQ(done.value("fetched", ""), "full");
  EXPECT_EQ(done.value("fetched_bytes", 0), 20);
  const auto requests = orvex::testing::split_lines(orvex::testing::read_file(dir_ / "requests.log"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /Orvex/chart-warmer-latest.from-")) << requests[0];

  const auto table = run({"--status"}, "0", {"ORVEX_FIRMWARE_DELTA=on"});
  EXPECT_NE(table.stdout_bytes.find("  FETCHED  "), std::string::npos) << table.stdout_bytes;
  EXPECT_NE(table.stdout_bytes.find("  full 20  "), std::string::npos) << table.stdout_bytes;
  const auto json = nlohmann::json::parse(run({"--status"}, "1", {"ORVEX_FIRMWARE_DELTA=on"}).stdout_bytes);
  EXPECT_EQ(json["binaries"][4]["name"], "chart-warmer");
  EXPECT_EQ(json["binaries"][4]["last_fetched"], "full");
  EXPECT_EQ(json["binaries"][4]["last_fetched_bytes"], 20);
  // Off: the status as it always was.
  EXPECT_EQ(run({"--status"}).stdout_bytes.find("FETCHED"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(run({"--status"}, "1").stdout_bytes)["binaries"][4].contains("last_fetched"));
}

TEST_F(OneShotProcess, FailureAtTheSecondTargetKeepsEarlierLinesAndExitsOne) {
  publish("chart-server");  // path-planner is missing: 404
  const auto r = run({"--binary", "chart-server,path-planner", "--base-url", base()}, "1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_bytes, "HTTP 404 Not Found for " + base() + "path-planner-latest.firmware\n");

  // Every standard output line is one JSON event; the last one is the
  // failing target's download.
  ASSERT_TRUE(r.stdout_bytes.ends_with('\n'));
  std::vector<nlohmann::json> events;
  for (const auto& line : orvex::testing::split_lines(r.stdout_bytes)) events.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(events.size(), 10u) << r.stdout_bytes;
  EXPECT_EQ(events.front()["ty"], "plan");
  EXPECT_EQ(events[7]["phase"], "done_target");
  EXPECT_EQ(events[8]["binary"], "path-planner");
  EXPECT_EQ(events.back()["phase"], "download");
  EXPECT_EQ(orvex::testing::read_file(dir_ / "timeout.log"),
            "180 sudo -n systemctl stop chart-server.service\n180 sudo -n systemctl start chart-server.service\n");
}

// ORVEX_EDGE_UPDATER_UNIT_CONTROL as a one-shot run reads it: the commands
// run and the lines printed; a value that is neither mode stops the run
// before anything is downloaded.
TEST_F(OneShotProcess, UnitControlSettingChoosesTheCommandsAndTheirLines) {
  publish("chart-server");
  struct Case {
    std::vector<std::string> env;
    std::string command;  // up to the verb
    std::string named;    // in the stop and start lines
  };
  const Case cases[] = {
      {{}, "180 sudo -n systemctl ", "sudo -n"},
      {{"ORVEX_EDGE_UPDATER_UNIT_CONTROL=sudo"}, "180 sudo -n systemctl ", "sudo -n"},
      {{"ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit"}, "180 systemctl --no-ask-password ", "polkit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::filesystem::remove(dir_ / "timeout.log");
    const auto r = run({"--binary", "chart-server", "--base-url", base()}, "0", c.env);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_bytes;
    EXPECT_EQ(orvex::testing::read_file(dir_ / "timeout.log"),
              c.command + "stop chart-server.service\n" + c.command + "start chart-server.service\n");
    EXPECT_NE(r.stdout_bytes.find("\nsystemctl stop chart-server.service (" + c.named + "; may take up to ~3 min)\n"),
              std::string::npos)
        << r.stdout_bytes;
    EXPECT_NE(r.stdout_bytes.find("\nsystemctl start chart-server.service (" + c.named + "; may take up to ~3 min)\n"),
              std::string::npos)
        << r.stdout_bytes;
  }
  std::filesystem::remove(dir_ / "timeout.log");
  const auto r = run({"--binary", "chart-server", "--base-url", base()}, "0", {"ORVEX_EDGE_UPDATER_UNIT_CONTROL=root"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_bytes, "ORVEX_EDGE_UPDATER_UNIT_CONTROL must be sudo or polkit: got 'root'\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "timeout.log"));
}

TEST_F(OneShotProcess, PlainHttpBaseUrlFailsBeforeAnythingIsDownloaded) {
  const auto r = run({"--all", "--base-url", "http://127.0.0.1/Orvex/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_bytes, "Planned 6 binary update(s)\norvex-edge-updater: [1/6] updating 'orvex-lookup' \u2026\n");
  EXPECT_EQ(r.stderr_bytes, "base_url must use https://\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bin"));
}

// A stop request that arrives while the unit is down waits until the start
// command has returned, then ends the process by that signal with nothing
// more printed. The fake stop command sends it to the updater, its parent.
TEST_F(OneShotProcess, StopRequestDuringTheSwapWaitsForTheStartThenEndsTheProcess) {
  publish("chart-server");
  for (const auto& [name, number] : {std::pair{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ / "timeout.log");
    std::filesystem::remove_all(dir_ / "bin");
    const auto r = run({"--binary", "chart-server", "--base-url", base()}, "0",
                       {std::string("FAKE_TIMEOUT_STOP_RUN=kill -s ") + name + " $PPID"});
    EXPECT_EQ(r.signal, number) << r.stdout_bytes << r.stderr_bytes;
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_TRUE(orvex::testing::read_file(dir_ / "timeout.log").ends_with(start_call("chart-server.service")));
    EXPECT_EQ(orvex::testing::read_file(dir_ / "bin" / "chart-server"), new_binary("chart-server"));
    EXPECT_TRUE(r.stdout_bytes.ends_with("systemctl start chart-server.service (sudo -n; may take up to ~3 min)\n")) << r.stdout_bytes;
    EXPECT_EQ(r.stderr_bytes, "");
  }
}

// Standard output is a pipe whose reader is gone before the first line: every
// progress line is lost, the update is not.
TEST_F(OneShotProcess, ClosedOutputPipeDoesNotStopTheUpdate) {
  publish("chart-server");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const std::string err_path = (dir_ / "stderr").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto argv = command({"--binary", "chart-server", "--base-url", base()});
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << orvex::testing::read_file(err_path);
  EXPECT_TRUE(orvex::testing::read_file(dir_ / "timeout.log").ends_with(start_call("chart-server.service")));
  EXPECT_EQ(orvex::testing::read_file(dir_ / "bin" / "chart-server"), new_binary("chart-server"));
  // Nothing staged is left: the binary and its lock file only.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bin"), {}), 2);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "bin" / ".chart-server.lock"));
}

// After a few updates, --status shows each binary as installed, its unit
// as systemd reports it and its last update; the records are written by
// the one-shot run itself (succeeded, failed) or by a rollback (rolled back).
TEST_F(OneShotProcess, StatusAfterUpdatesAsTableAndJson) {
  publish("chart-server");
  ASSERT_EQ(run({"--binary", "chart-server", "--base-url", base()}).exit_code, 0);
  // path-planner is not published: its update fails.
  ASSERT_EQ(run({"--binary", "path-planner", "--base-url", base()}).exit_code, 1);
  orvex::testing::write_file(dir_ / "state" / "fleet-agent.last-update.json",
                             R"({"result":"rolled back","message":"fleet-agent.service did not stay active; )"
                             R"(rolled back to the previous build","finished_unix":1765000200})");
  orvex::testing::write_file(dir_ / "bin" / "fleet-agent", "old fleet-agent");
  orvex::testing::write_file(dir_ / "state" / "chart-server.signed", "1765000000\n");
  const std::vector<std::string> stopped = {"FAKE_TIMEOUT_SHOW_STOPPED=fleet-agent.service"};

  const auto table = run({"--status"}, "0", stopped);
  EXPECT_EQ(table.exit_code, 0) << table.stderr_bytes;
  EXPECT_EQ(table.stderr_bytes, "");
  const auto lines = orvex::testing::split_lines(table.stdout_bytes);
  ASSERT_EQ(lines.size(), 7u) << table.stdout_bytes;
  const std::string& header = lines[0];
  EXPECT_TRUE(header.starts_with("BINARY  ")) << header;
  // Each column starts where its heading does.
  const auto column = [&header](const std::string& line, std::string_view heading) {
    const std::size_t at = header.find(heading);
    const std::size_t end = line.find("  ", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  struct Row {
    std::string_view name, installed, size, unit, state, pid, last;
  };
  const Row rows[] = {
      {"fleet-agent", "yes", "15", "fleet-agent.service", "inactive/dead", "-", "rolled back"},
      {"orvex-lookup", "no", "-", "orvex-lookup.service", "active/running", "4242", "-"},
      {"orvex-guide-server", "no", "-", "orvex-guide.service", "active/running", "4242", "-"},
      {"chart-server", "yes", "20", "chart-server.service", "active/running", "4242", "succeeded"},
      {"chart-warmer", "no", "-", "-", "-", "-", "-"},
      {"path-planner", "no", "-", "-", "-", "-", "failed"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(line);
    EXPECT_EQ(column(line, "BINARY"), row.name);
    EXPECT_EQ(column(line, "INSTALLED"), row.installed);
    EXPECT_EQ(column(line, "SIZE"), row.size);
    EXPECT_EQ(column(line, "UNIT"), row.unit);
    EXPECT_EQ(column(line, "STATE"), row.state);
    EXPECT_EQ(column(line, "PID"), row.pid);
    EXPECT_EQ(column(line, "LAST UPDATE"), row.last);
  }
  EXPECT_EQ(column(lines[4], "SIGNED"), "2025-12-06 05:46:40 UTC");
  EXPECT_NE(lines[6].find("path-planner-latest.firmware"), std::string::npos) << lines[6];

  const auto json = run({"--status"}, "1", stopped);
  EXPECT_EQ(json.exit_code, 0) << json.stderr_bytes;
  ASSERT_EQ(std::count(json.stdout_bytes.begin(), json.stdout_bytes.end(), '\n'), 1);
  const auto object = nlohmann::json::parse(json.stdout_bytes);
  const auto& binaries = object.at("binaries");
  ASSERT_EQ(binaries.size(), 6u);
  const auto& chart_server = binaries.at(3);
  EXPECT_EQ(chart_server.at("name"), "chart-server");
  EXPECT_EQ(chart_server.at("installed"), true);
  EXPECT_EQ(chart_server.at("size_bytes"), 20);
  EXPECT_EQ(chart_server.at("sha256").get<std::string>().size(), 64u);
  EXPECT_EQ(chart_server.at("unit_active_state"), "active");
  EXPECT_EQ(chart_server.at("unit_sub_state"), "running");
  EXPECT_EQ(chart_server.at("unit_main_pid"), 4242);
  EXPECT_EQ(chart_server.at("signature_timestamp"), 1765000000);
  EXPECT_EQ(chart_server.at("last_result"), "succeeded");
  EXPECT_GT(chart_server.at("last_finished_unix").get<std::int64_t>(), 1700000000);
  EXPECT_EQ(binaries.at(0).at("last_result"), "rolled back");
  EXPECT_EQ(binaries.at(0).at("unit_active_state"), "inactive");
  EXPECT_EQ(binaries.at(5).at("last_result"), "failed");
  EXPECT_EQ(binaries.at(4).at("unit"), "");
}

TEST_F(OneShotProcess, StatusWithTargetsIsAUsageError) {
  for (const auto& args : {std::vector<std::string>{"--status", "--all"}, {"--binary", "chart-server", "--status"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout_bytes, "");
    EXPECT_TRUE(r.stderr_bytes.starts_with("error: --status cannot be used with --all or --binary\n\n"))
        << r.stderr_bytes;
  }
}

// --status reads the same settings as an update: a rejected one is status
// 1 and one line on standard error, as --help and the manual say.
TEST_F(OneShotProcess, StatusWithARejectedSettingExitsOne) {
  const auto r = run({"--status"}, "0", {"ORVEX_EDGE_UPDATER_HEALTH_SECONDS=soon"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_bytes, "");
  EXPECT_NE(r.stderr_bytes.find("ORVEX_EDGE_UPDATER_HEALTH_SECONDS"), std::string::npos) << r.stderr_bytes;
  EXPECT_EQ(orvex::testing::split_lines(r.stderr_bytes).size(), 1U) << r.stderr_bytes;
  const auto help = run({"--help"});
  EXPECT_NE(help.stdout_bytes.find("or a setting\n       was rejected (any mode, --status too)\n"), std::string::npos)
      << help.stdout_bytes;
}

// A state directory that cannot be written costs the record, not the update.
TEST_F(OneShotProcess, UnwritableStateDirectoryIsAWarningOnly) {
  publish("chart-warmer");
  orvex::testing::write_file(dir_ / "state-file", "not a directory");
  const auto r = run({"--binary", "chart-warmer", "--base-url", base()}, "0",
                     {"ORVEX_EDGE_UPDATER_STATE_DIR=" + (dir_ / "state-file").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(orvex::testing::read_file(dir_ / "bin" / "chart-warmer"), new_binary("chart-warmer"));
  EXPECT_TRUE(r.stderr_bytes.starts_with("orvex-edge-updater: warning: cannot keep the last update of "
                                         "'chart-warmer': "))
      << r.stderr_bytes;
  EXPECT_EQ(std::count(r.stderr_bytes.begin(), r.stderr_bytes.end(), '\n'), 1);
}

// A build run by a user who cannot make the default state directory (no
// package installed): no record is kept, standard error is exactly what it
// is with records, and --status says records are off and why.
TEST_F(OneShotProcess, UnusableDefaultStateDirectoryKeepsNoRecordAndSaysNothing) {
  const std::string default_dir = "/var/lib/orvex-edge-updater";
  const bool existed = std::filesystem::exists(default_dir);
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    // root could use it: run as nobody, who can neither make it nor, as
    // the package makes it (mode 0750), write it.
    const auto others = std::filesystem::status("/var/lib").permissions() & std::filesystem::perms::others_write;
    const auto dir_others =
        existed ? std::filesystem::status(default_dir).permissions() & std::filesystem::perms::others_write
                : std::filesystem::perms::none;
    if (others != std::filesystem::perms::none || dir_others != std::filesystem::perms::none) {
      ORVEX_CANNOT_RUN("anyone may write " << default_dir << " here");
    }
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0777));
    // nobody may not reach the build tree (a clone under /root).
    program_ = orvex::testing::copy_for_other_users(program_, dir_ / "program").string();
  } else if (engine::StateStore(default_dir).usable()) {
    ORVEX_CANNOT_RUN("this user can use " << default_dir);
  }
  // The same command with or without the state directory named.
  const auto run_as = [&](const std::vector<std::string>& args, bool named) {
    std::vector<std::string> argv = command(args);
    if (!named) {
      std::erase_if(argv, [](const std::string& word) { return word.starts_with("ORVEX_EDGE_UPDATER_STATE_DIR="); });
    }
    argv.insert(argv.begin(), as_user.begin(), as_user.end());
    auto out = platform::run_command(argv);
    EXPECT_TRUE(out) << out.error().one_line();
    return out ? *out : platform::CommandOutput{};
  };
  publish("chart-warmer");
  const auto updated = run_as({"--binary", "chart-warmer", "--base-url", base()}, false);
  EXPECT_EQ(updated.exit_code, 0) << updated.stderr_bytes;
  EXPECT_EQ(updated.stderr_bytes, "");
  EXPECT_EQ(orvex::testing::read_file(dir_ / "bin" / "chart-warmer"), new_binary("chart-warmer"));

  const std::vector<std::string> failing{"--binary", "path-planner", "--base-url", base()};
  const auto recorded = run_as(failing, true);
  const auto unrecorded = run_as(failing, false);
  EXPECT_EQ(unrecorded.exit_code, 1);
  EXPECT_EQ(unrecorded.stderr_bytes, recorded.stderr_bytes);
  EXPECT_EQ(orvex::testing::split_lines(unrecorded.stderr_bytes).size(), 1U) << unrecorded.stderr_bytes;
  EXPECT_EQ(std::filesystem::exists(default_dir), existed);

  const auto status = run_as({"--status"}, false);
  EXPECT_EQ(status.exit_code, 0);
  const std::regex off("\nRecords are off for this user: (cannot create state directory " + default_dir +
                       "|state directory " + default_dir + " is not writable): Permission denied\n$");
  EXPECT_TRUE(std::regex_search(status.stdout_bytes, off)) << status.stdout_bytes;
  const auto named = run_as({"--status"}, true);
  EXPECT_EQ(named.stdout_bytes.find("Records are off"), std::string::npos) << named.stdout_bytes;
}

// A board that boots with its clock in 2001: the real program, run under
// faketime, checks certificates as at its build time and says so.
TEST_F(OneShotProcess, ClockBeforeTheBuildStillVerifiesCertificatesAndSaysSo) {
  if (orvex::testing::under_emulation()) {
    GTEST_SKIP() << "faketime's library cannot be preloaded into an emulated program";
  }
  const auto probe = platform::run_command({"faketime", "2001-01-01 00:00:00", "true"});
  if (!probe || !probe->succeeded()) ORVEX_CANNOT_RUN("faketime is not installed (scripts/install-deps)");
  publish("path-planner");
  // The sanitizers' runtime must come first, before faketime's library.
  std::vector<std::string> argv = command({"--binary", "path-planner", "--base-url", base()}, "0",
                                          {"ASAN_OPTIONS=verify_asan_link_order=0", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  argv.insert(argv.end() - 5, {"faketime", "2001-01-01 00:00:00"});
  const auto r = platform::run_command(argv);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->exit_code, 0) << r->stdout_bytes << r->stderr_bytes;
  EXPECT_NE(r->stdout_bytes.find("\nSystem clock reads 2001-01-01 00:00:0"), std::string::npos) << r->stdout_bytes;
  EXPECT_NE(r->stdout_bytes.find(": checking certificates as at the build time\n"), std::string::npos)
      << r->stdout_bytes;
  EXPECT_EQ(orvex::testing::read_file(dir_ / "bin" / "path-planner"), new_binary("path-planner"));

  // Without the time floor the same clock refuses the server's certificate
  // (curl here): the floor is what made the difference.
  const auto refused = platform::run_command({"faketime", "2001-01-01 00:00:00", "curl", "-sS", "--noproxy", "*",
                                              "--cacert", ORVEX_TEST_CA_DIR "/ca.pem", "-o", "/dev/null",
                                              base() + "path-planner-latest.firmware"});
  ASSERT_TRUE(refused) << refused.error().one_line();
  EXPECT_NE(refused->exit_code, 0) << "curl accepted the certificate in 2001";
}

// A base URL with a password, from the environment or the command line:
// the download works (the server insists on the credentials), and neither
// standard output nor standard error shows the password, in text or JSON.
TEST_F(OneShotProcess, PasswordOfABaseUrlIsNeverPrinted) {
  publish("chart-warmer");
  const std::string port = std::to_string(server_.port());
  // base64("fleet:s3cretPW")
  const std::string with_password = "https://fleet:s3cretPW@127.0.0.1:" + port + "/auth=ZmxlZXQ6czNjcmV0UFc=/Orvex/";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string jsonl;
    int status;
  };
  const std::vector<Case> cases{
      {{"--binary", "chart-warmer", "--base-url", " "}, {"ORVEX_FIRMWARE_BASE_URL=" + with_password}, "0", 0},
      {{"--binary", "chart-warmer", "--base-url", with_password}, {}, "1", 0},
      {{"--binary", "chart-warmer", "--base-url", with_password + "status=500/"}, {}, "0", 1},
      {{"--binary", "chart-warmer", "--base-url", "https://fleet:s3cretPW@[::1/"}, {}, "1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    const auto r = run(c.args, c.jsonl, c.env);
    EXPECT_EQ(r.exit_code, c.status) << r.stdout_bytes << r.stderr_bytes;
    EXPECT_EQ(r.stdout_bytes.find("s3cretPW"), std::string::npos) << r.stdout_bytes;
    EXPECT_EQ(r.stderr_bytes.find("s3cretPW"), std::string::npos) << r.stderr_bytes;
    EXPECT_NE((r.stdout_bytes + r.stderr_bytes).find("fleet:***@"), std::string::npos)
        << r.stdout_bytes << r.stderr_bytes;
  }
}

}  // namespace
}  // namespace orvex
