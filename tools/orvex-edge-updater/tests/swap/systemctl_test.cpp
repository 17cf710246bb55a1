#include "engine/swap/systemctl.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "files/unique_fd.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

using orvex::testing::ScopedEnv;
using orvex::testing::TempDir;

TEST(Systemctl, UnitTable) {
  EXPECT_EQ(systemd_unit_for("fleet-agent"), "fleet-agent.service");
  EXPECT_EQ(systemd_unit_for("orvex-guide-server"), "orvex-guide.service");
  EXPECT_EQ(systemd_unit_for("chart-server"), "chart-server.service");
  for (const char* none : {"chart-warmer", "path-planner", "Fleet-Agent", "fleet-agent ", ""}) {
    EXPECT_EQ(systemd_unit_for(none), std::nullopt) << none;
  }
}

TEST(Systemctl, ExplainsEachKindOfFailure) {
  const std::string sudo_hint =
      "systemctl stop a.service needs non-interactive sudo for user `pi`. Install "
      "deploy/systemd/orvex-edge-updater.sudoers as /etc/sudoers.d/orvex-edge-updater (see deploy-to-pi). stderr: ";
  struct Case {
    CommandOutput output;
    std::string text;
  };
  const Case cases[] = {
      {{124, std::nullopt, "password is required", "password is required"},
       "systemctl stop a.service timed out after bounded wait (exit 124). Check: systemctl status a.service; "
       "journalctl -u a.service -b -n 80"},
      {{1, std::nullopt, "", "sudo: a password is required\n"}, sudo_hint + "sudo: a password is required"},
      {{1, std::nullopt, "", "  interactive authentication required.\n\n"},
       sudo_hint + "interactive authentication required."},
      // Only standard error is searched, and the search is case-sensitive.
      {{1, std::nullopt, "password is required", "Interactive Authentication"},
       "systemctl stop a.service failed: Some(1) stdout=password is required stderr=Interactive Authentication"},
      {{5, std::nullopt, "out\nline\n", "Unit a.service not loaded.\n"},
       "systemctl stop a.service failed: Some(5) stdout=out\nline stderr=Unit a.service not loaded."},
      {{std::nullopt, 9, "", ""}, "systemctl stop a.service failed: None stdout= stderr="},
      {{3, std::nullopt, "bad \xFF", "\xC3"}, "systemctl stop a.service failed: Some(3) stdout=bad \uFFFD stderr=\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_systemctl_failure("stop", "a.service", c.output, UnitControl::sudo), c.text);
}

// Runs systemctl_with_timeout against the fake `timeout` first on PATH.
class FakeTimeout : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv path_{"PATH", orvex::testing::path_with(orvex::testing::install_fake_timeout(dir_.path()))};
  ScopedEnv log_{"FAKE_TIMEOUT_LOG", (dir_ / "calls.log").string()};

  std::string calls() { return orvex::testing::read_file(dir_ / "calls.log"); }
};

TEST_F(FakeTimeout, RunsTheBoundedSudoCommandWithItsArguments) {
  const auto out = systemctl_with_timeout("stop", "fleet-agent.service", UnitControl::sudo);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(out->succeeded());
  EXPECT_EQ(calls(), "180 sudo -n systemctl stop fleet-agent.service\n");
}

// Each mode's command line as `timeout` receives it, and what the operator is
// told when the command is refused: the rule that grants it in that mode.
// A time-out reads the same in both modes, and the other mode's refusal
// words are an ordinary failure.
TEST_F(FakeTimeout, EachModeRunsItsOwnCommandAndNamesItsOwnRuleWhenRefused) {
  const std::string sudo_rule =
      " needs non-interactive sudo for user `pi`. Install deploy/systemd/orvex-edge-updater.sudoers as "
      "/etc/sudoers.d/orvex-edge-updater (see deploy-to-pi). stderr: ";
  const std::string polkit_rule =
      " needs the polkit rule for user `pi`. Install polkitd (apt-get install polkitd), so that the package's "
      "/usr/share/polkit-1/rules.d/orvex-edge-updater.rules takes effect. stderr: ";
  const std::string sudo_call = "180 sudo -n systemctl ";
  const std::string polkit_call = "180 systemctl --no-ask-password ";
  const std::string unit = "fleet-agent.service";
  // What systemctl says when polkit does not allow the command, and when
  // no polkitd answers.
  const std::string not_allowed =
      "Failed to stop fleet-agent.service: Interactive authentication required.\nSee system logs and "
      "'systemctl status fleet-agent.service' for details.\n";
  const std::string no_polkitd = "Failed to start fleet-agent.service: Access denied\n";
  const std::string timed_out = " timed out after bounded wait (exit 124). Check: systemctl status fleet-agent.service; "
                                "journalctl -u fleet-agent.service -b -n 80";
  struct Case {
    UnitControl control;
    std::string verb;
    int exit_code;
    std::string stderr_text;
    std::string call;         // as the fake `timeout` logs it
    std::string explained;
  };
  const Case cases[] = {
      {UnitControl::sudo, "stop", 1, "sudo: a password is required\n", sudo_call + "stop " + unit,
       "systemctl stop " + unit + sudo_rule + "sudo: a password is required"},
      {UnitControl::sudo, "start", 1, "sudo: a password is required\n", sudo_call + "start " + unit,
       "systemctl start " + unit + sudo_rule + "sudo: a password is required"},
      {UnitControl::sudo, "stop", 124, "", sudo_call + "stop " + unit, "systemctl stop " + unit + timed_out},
      {UnitControl::sudo, "start", 1, no_polkitd, sudo_call + "start " + unit,
       "systemctl start " + unit + " failed: Some(1) stdout= stderr=Failed to start fleet-agent.service: Access denied"},
      {UnitControl::polkit, "stop", 1, not_allowed, polkit_call + "stop " + unit,
       "systemctl stop " + unit + polkit_rule +
           "Failed to stop fleet-agent.service: Interactive authentication required.\nSee system logs and "
           "'systemctl status fleet-agent.service' for details."},
      {UnitControl::polkit, "start", 1, no_polkitd, polkit_call + "start " + unit,
       "systemctl start " + unit + polkit_rule + "Failed to start fleet-agent.service: Access denied"},
      {UnitControl::polkit, "stop", 124, "", polkit_call + "stop " + unit, "systemctl stop " + unit + timed_out},
      {UnitControl::polkit, "start", 1, "sudo: a password is required\n", polkit_call + "start " + unit,
       "systemctl start " + unit + " failed: Some(1) stdout= stderr=sudo: a password is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(unit_control_name(c.control)) + " " + c.verb + " exit " + std::to_string(c.exit_code));
    orvex::testing::write_file(dir_ / "calls.log", "");
    const std::string verb = c.verb == "stop" ? "STOP" : "START";
    ScopedEnv code("FAKE_TIMEOUT_" + verb + "_EXIT", std::to_string(c.exit_code));
    ScopedEnv err("FAKE_TIMEOUT_" + verb + "_STDERR", c.stderr_text);
    const auto out = systemctl_with_timeout(c.verb, unit, c.control);
    ASSERT_TRUE(out) << out.error().one_line();
    EXPECT_EQ(calls(), c.call + "\n");
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(explain_systemctl_failure(c.verb, unit, *out, c.control), c.explained);
  }
}

TEST(Systemctl, EachModeHasItsCommandLineAndItsName) {
  EXPECT_EQ(unit_command_line(UnitControl::sudo, "stop", "a.service"),
            (std::vector<std::string>{"timeout", "180", "sudo", "-n", "systemctl", "stop", "a.service"}));
  EXPECT_EQ(unit_command_line(UnitControl::polkit, "start", "a.service"),
            (std::vector<std::string>{"timeout", "180", "systemctl", "--no-ask-password", "start", "a.service"}));
  EXPECT_EQ(unit_control_name(UnitControl::sudo), "sudo -n");
  EXPECT_EQ(unit_control_name(UnitControl::polkit), "polkit");
}

TEST_F(FakeTimeout, ReportsExitCodesSignalsAndRawOutput) {
  ScopedEnv code("FAKE_TIMEOUT_START_EXIT", "5");
  ScopedEnv out("FAKE_TIMEOUT_START_STDOUT", "partial \\0377\\n");
  ScopedEnv err("FAKE_TIMEOUT_START_STDERR", "Job failed.\\n");
  const auto failed = systemctl_with_timeout("start", "chart-server.service", UnitControl::sudo);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 5);
  EXPECT_EQ(failed->stdout_bytes, "partial \xFF\n");
  EXPECT_EQ(failed->stderr_bytes, "Job failed.\n");
  EXPECT_EQ(explain_systemctl_failure("start", "chart-server.service", *failed, UnitControl::sudo),
            "systemctl start chart-server.service failed: Some(5) stdout=partial \uFFFD stderr=Job failed.");

  ScopedEnv timed_out("FAKE_TIMEOUT_STOP_EXIT", "124");
  EXPECT_EQ(systemctl_with_timeout("stop", "x.service", UnitControl::sudo)->exit_code, 124);

  ScopedEnv sudo("FAKE_TIMEOUT_STOP_STDERR", "sudo: a password is required\\n");
  ScopedEnv sudo_code("FAKE_TIMEOUT_STOP_EXIT", "1");
  const auto denied = systemctl_with_timeout("stop", "x.service", UnitControl::sudo);
  ASSERT_TRUE(denied);
  EXPECT_NE(explain_systemctl_failure("stop", "x.service", *denied, UnitControl::sudo).find("needs non-interactive sudo"),
            std::string::npos);
}

TEST_F(FakeTimeout, DeathBySignalHasNoExitCode) {
  ScopedEnv sig("FAKE_TIMEOUT_STOP_SIGNAL", "KILL");
  const auto out = systemctl_with_timeout("stop", "x.service", UnitControl::sudo);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, std::nullopt);
  EXPECT_EQ(out->signal, 9);
  EXPECT_FALSE(out->succeeded());
  EXPECT_EQ(explain_systemctl_failure("stop", "x.service", *out, UnitControl::sudo), "systemctl stop x.service failed: None stdout= stderr=");
}

TEST_F(FakeTimeout, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Far beyond a pipe's buffer on both streams at once.
  ScopedEnv big("FAKE_TIMEOUT_STOP_BIG", std::to_string(4 << 20));
  const auto out = systemctl_with_timeout("stop", "x.service", UnitControl::sudo);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, std::string(4 << 20, 'o'));
  EXPECT_EQ(out->stderr_bytes, std::string(4 << 20, 'e'));
}

TEST_F(FakeTimeout, StdinIsEmpty) {
  // `cat` as the child proves standard input reads end of file at once.
  const auto out = platform::run_command({"cat"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_bytes, "");
}

// The child sees none of this process's other descriptors (an open file, a
// socket, both inheritable) and none of its signal settings (an ignored
// SIGPIPE, a blocked SIGUSR1).
TEST_F(FakeTimeout, ChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  const auto probe = dir_ / "inherited-probe";
  orvex::testing::write_file(probe, "");
  files::UniqueFd file(::open(probe.c_str(), O_RDONLY));
  files::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file.valid() && socket.valid());
  ScopedEnv fds_log("FAKE_TIMEOUT_FDS_LOG", (dir_ / "fds.log").string());
  struct sigaction ignore {};
  struct sigaction saved_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  sigset_t usr1;
  sigset_t saved_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask);

  const auto out = systemctl_with_timeout("stop", "x.service", UnitControl::sudo);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ASSERT_TRUE(out && out->succeeded());

  const std::string script = (dir_ / "bin" / "timeout").string();
  std::vector<std::string> standard;
  for (const auto& line : orvex::testing::split_lines(orvex::testing::read_file(dir_ / "fds.log"))) {
    if (line.starts_with("Sig")) {
      // Bit n-1 is signal n. Only the classic signals 1-31 are ours to
      // hand over: glibc keeps its internal real-time signals ignored in a
      // spawned child, and qemu-user some of its own.
      const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
      EXPECT_EQ(mask & 0x7fffffffULL, 0U) << line;
      continue;
    }
    if (line.empty()) continue;
    const std::string number = line.substr(0, line.find(' '));
    const std::string target = line.substr(line.find(' ') + 1);
    EXPECT_NE(target, probe.string());
    EXPECT_FALSE(target.starts_with("socket:")) << line;
    // Apart from the standard streams, only the shell's own: its script and
    // a copy of standard input.
    if (number == "0" || number == "1" || number == "2") {
      standard.push_back(number);
    } else {
      EXPECT_TRUE(target == script || target == "/dev/null") << line;
    }
  }
  EXPECT_EQ(standard, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Systemctl, MissingTimeoutIsAnErrorWithTheCommandAsContext) {
  if (orvex::testing::under_emulation()) {
    GTEST_SKIP() << "under qemu-user a spawn of a missing program reports exit status 127 from the child "
                    "instead of a spawn error";
  }
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  const std::pair<UnitControl, std::string> cases[] = {
      {UnitControl::sudo, "timeout 180s sudo -n systemctl stop fleet-agent.service"},
      {UnitControl::polkit, "timeout 180s systemctl --no-ask-password stop fleet-agent.service"},
  };
  for (const auto& [control, context] : cases) {
    const auto out = systemctl_with_timeout("stop", "fleet-agent.service", control);
    ASSERT_FALSE(out) << context;
    EXPECT_EQ(out.error().message(), context);
    ASSERT_EQ(out.error().causes().size(), 1u);
    EXPECT_EQ(out.error().causes()[0], "No such file or directory");
  }
}

}  // namespace
}  // namespace orvex::engine
