// The opt-in health window: a started unit must stay up, or the previous
// build comes back. systemd is played by the fake `timeout`.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/swap/health_window.hpp"
#include "engine/records/recorded_update.hpp"
#include "engine/records/state_store.hpp"
#include "engine/pipeline/update.hpp"
#include "support/pipeline_fixture.hpp"

namespace orvex::engine {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class HealthWindowTest : public testing::PipelineTest {
 protected:
  HealthWindowTest() {
    settings_.health_seconds = 1;
    settings_.health_poll_interval = std::chrono::milliseconds(50);
    settings_.state_dir = root_ / "state";
    set_env("FAKE_TIMEOUT_SHOW_SEQUENCE", (root_ / "show.txt").string());
    publish("chart-server", new_build_);
  }

  // What `systemctl show` answers, call after call (the last one stays).
  void unit_answers(const std::string& lines) { write_file(root_ / "show.txt", lines); }

  void install_old_build() {
    fs::create_directories(bin_dir_);
    write_file(bin_dir_ / "chart-server", old_build_);
    fs::permissions(bin_dir_ / "chart-server", fs::perms(0755));
  }

  // The systemctl verb of each command run, in order (options before it
  // skipped).
  [[nodiscard]] std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& call : timeout_calls()) {
      std::istringstream words(call);
      for (std::string word; words >> word;) {
        if (word != "systemctl") continue;
        while (words >> word && word.starts_with("--")) {
        }
        out.push_back(word);
      }
    }
    return out;
  }

  const std::string old_build_ = elf_object(1024, 'o');
  const std::string new_build_ = elf_object(2048, 'n');
};

TEST_F(HealthWindowTest, AHealthyUnitKeepsTheNewBuildAndThePreviousOne) {
  install_old_build();
  unit_answers("activating start 0 0\nactive running 77 0\n");
  Recorded recorded;
  const auto result = run_update("chart-server", server_.url("/"), recorded.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(recorded.phases(), (std::vector<std::string>{"download", "stage", "systemd_stop", "install",
                                                         "systemd_start", "health_check", "done_target"}));
  EXPECT_EQ(recorded.events[5].first, "Watching chart-server.service for 1 s (health window)");
  EXPECT_EQ(read_file(bin_dir_ / "chart-server"), new_build_);
  EXPECT_EQ(read_file(bin_dir_ / "chart-server.previous"), old_build_);
  EXPECT_FALSE(fs::exists(root_ / "state" / "chart-server.intent.json"));
  EXPECT_EQ(fs::status(root_ / "state").permissions(), fs::perms(0750));
}

// Each way a unit shows it is not up rolls the update back: the previous
// build is renamed back with the unit stopped, and the unit started.
TEST_F(HealthWindowTest, AnUnhealthyUnitGetsThePreviousBuildBack) {
  struct Case {
    std::string name;
    std::string answers;
    std::string seen;  // what the message says was seen
  };
  const std::vector<Case> cases{
      {"exits at once", "failed failed 0 0\n", "failed/failed, main PID 0, 0 restarts"},
      {"restarts in a loop", "active running 10 0\nactivating auto-restart 0 1\n",
       "restarted: activating/auto-restart, main PID 0, 1 restart"},
      {"main PID changes", "active running 10 0\nactive running 11 0\n", "main PID changed from 10"},
      {"never gets up", "activating start 0 0\n", "still starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old_build();
    fs::remove(timeout_log_);
    unit_answers(c.answers);
    Recorded recorded;
    const auto result = run_update("chart-server", server_.url("/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("'chart-server' failed its health check (" + c.seen))
        << result.error().one_line();
    EXPECT_NE(result.error().message().find("); rolled back to the previous build. Service logs: journalctl -u "
                                            "chart-server.service -b --no-pager -n 80"),
              std::string::npos)
        << result.error().one_line();
    EXPECT_EQ(recorded.phases().back(), "rollback");
    EXPECT_EQ(read_file(bin_dir_ / "chart-server"), old_build_);
    EXPECT_FALSE(fs::exists(bin_dir_ / "chart-server.previous"));
    const auto calls = verbs();
    ASSERT_GE(calls.size(), 4U);
    EXPECT_EQ((std::vector<std::string>(calls.end() - 2, calls.end())), (std::vector<std::string>{"stop", "start"}));
    EXPECT_FALSE(fs::exists(root_ / "state" / "chart-server.intent.json"));
  }
}

TEST_F(HealthWindowTest, WithoutAPreviousBuildOrWhenRollingBackFailsTheMessageSaysSo) {
  // First install: nothing to go back to.
  unit_answers("failed failed 0 0\n");
  auto result = run_update("chart-server", server_.url("/"), {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("; there is no previous build to roll back to; chart-server.service is "
                                          "failed/failed, main PID 0, 0 restarts"),
            std::string::npos)
      << result.error().one_line();
  EXPECT_EQ(read_file(bin_dir_ / "chart-server"), new_build_);

  // The rollback's own start fails: the second start command of the run.
  install_old_build();
  const fs::path starts = root_ / "starts";
  set_env("FAKE_TIMEOUT_START_RUN", "n=$(cat '" + starts.string() + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" +
                                        starts.string() + "'; [ \"$n\" -ge 1 ] && exit 1");
  unit_answers("failed failed 0 0\n");
  result = run_update("chart-server", server_.url("/"), {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("; rolling back failed: systemctl start chart-server.service failed"),
            std::string::npos)
      << result.error().one_line();
}

TEST_F(HealthWindowTest, AFailedStartIsRolledBackLikeAnUnhealthyUnit) {
  install_old_build();
  set_env("FAKE_TIMEOUT_START_RUN", "[ -e '" + (root_ / "once").string() + "' ] || { touch '" +
                                        (root_ / "once").string() + "'; exit 1; }");
  const auto result = run_update("chart-server", server_.url("/"), {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("'chart-server' failed its health check (systemctl start "))
      << result.error().one_line();
  EXPECT_EQ(read_file(bin_dir_ / "chart-server"), old_build_);
}

TEST_F(HealthWindowTest, AStateDirectoryThatCannotBeMadeFailsBeforeTheStop) {
  install_old_build();
  write_file(root_ / "not-a-dir", "x");
  settings_.state_dir = root_ / "not-a-dir" / "state";
  const auto result = run_update("chart-server", server_.url("/"), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot create state directory " + settings_.state_dir.string());
  EXPECT_TRUE(timeout_calls().empty());
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
}

// A record left by a process that died inside the window is finished at the
// next start: a unit that runs keeps its build, one that does not gets the
// previous build back.
TEST_F(HealthWindowTest, AnInterruptedSwapIsFinishedAtTheNextStart) {
  const StateStore store(settings_.state_dir);
  ASSERT_TRUE(store.prepare());
  for (const bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "unit runs" : "unit down");
    fs::remove(timeout_log_);
    install_old_build();
    ASSERT_TRUE(keep_previous_build(bin_dir_, "chart-server"));
    // A new file, as the swap's rename makes it (the old one is linked).
    fs::remove(bin_dir_ / "chart-server");
    write_file(bin_dir_ / "chart-server", new_build_);
    ASSERT_TRUE(record_swap_intent(store, "chart-server"));
    unit_answers(runs ? "active running 5 0\n" : "failed failed 0 0\n");
    const auto lines = recover_interrupted_swaps(settings_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("'chart-server': an update was interrupted during its swap; ")) << lines[0];
    EXPECT_EQ(read_file(bin_dir_ / "chart-server"), runs ? new_build_ : old_build_);
    EXPECT_EQ(verbs(), (runs ? std::vector<std::string>{"show"} : std::vector<std::string>{"show", "stop", "start"}));
    // The status of the binary tells how the interrupted update ended.
    const auto last = parse_last_update(read_file(settings_.state_dir / "chart-server.last-update.json"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->result, runs ? "succeeded" : "rolled back");
    EXPECT_EQ(last->message, lines[0]);
    EXPECT_TRUE(recover_interrupted_swaps(settings_).empty());
  }
  // A damaged record is named, never a crash.
  fs::create_directories(settings_.state_dir / "chart-server.intent.json");
  const auto lines = recover_interrupted_swaps(settings_);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("cannot read " + (settings_.state_dir / "chart-server.intent.json").string()))
      << lines[0];
}

// A signed build's record carries its signature time: a start that keeps
// the build records it as the version floor (never lowering it); one that
// puts the previous build back, or a record without a usable time, leaves
// the floor alone.
TEST_F(HealthWindowTest, AKeptSignedBuildsSignatureTimeIsRecordedAtTheNextStart) {
  const StateStore store(settings_.state_dir);
  ASSERT_TRUE(store.prepare());
  const fs::path floor = settings_.state_dir / "chart-server.signed";
  const fs::path record = settings_.state_dir / "chart-server.intent.json";
  struct Case {
    std::string label;
    std::string record;
    std::optional<std::string> floor_before;
    bool runs;
    std::optional<std::string> floor_after;
    std::string line_ends;
  };
  const std::string kept = "so the new build stays";
  const std::vector<Case> cases{
      {"kept, first floor", R"({"binary":"chart-server","signed":2000000100})", std::nullopt, true,
       "2000000100\n", kept + "; its signature time was recorded"},
      {"kept, floor moves up", R"({"binary":"chart-server","signed":2000000100})", "2000000000\n", true,
       "2000000100\n", kept + "; its signature time was recorded"},
      {"kept, floor already higher", R"({"binary":"chart-server","signed":2000000100})", "2000000200\n", true,
       "2000000200\n", kept},
      {"kept, unsigned build", R"({"binary":"chart-server"})", "2000000000\n", true, "2000000000\n", kept},
      {"kept, a time that is no number", R"({"binary":"chart-server","signed":"2000000100"})", "2000000000\n",
       true, "2000000000\n", kept},
      {"kept, a negative time", R"({"binary":"chart-server","signed":-1})", std::nullopt, true, std::nullopt, kept},
      {"kept, not JSON", "{\"signed\":", std::nullopt, true, std::nullopt, kept},
      {"kept, damaged floor", R"({"binary":"chart-server","signed":2000000100})", "soon\n", true, "soon\n",
       kept + "; its signature time was not recorded: damaged signature time record " + floor.string() +
           ": not decimal Unix seconds"},
      {"rolled back", R"({"binary":"chart-server","signed":2000000100})", "2000000000\n", false, "2000000000\n",
       "the previous build was put back and started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    install_old_build();
    ASSERT_TRUE(keep_previous_build(bin_dir_, "chart-server"));
    fs::remove(bin_dir_ / "chart-server");
    write_file(bin_dir_ / "chart-server", new_build_);
    write_file(record, c.record);
    fs::remove(floor);
    if (c.floor_before) write_file(floor, *c.floor_before);
    unit_answers(c.runs ? "active running 5 0\n" : "failed failed 0 0\n");
    const auto lines = recover_interrupted_swaps(settings_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].ends_with(c.line_ends)) << lines[0];
    if (c.floor_after) {
      EXPECT_EQ(read_file(floor), *c.floor_after);
    } else {
      EXPECT_FALSE(fs::exists(floor));
    }
  }
}

// In polkit mode the rollback's stop and start, and those of a swap finished
// at the next start, go through polkit as the swap's own do: no sudo at all.
TEST_F(HealthWindowTest, RollbackAndRecoveryControlUnitsAsConfigured) {
  settings_.unit_control = UnitControl::polkit;
  install_old_build();
  unit_answers("failed failed 0 0\n");
  Recorded recorded;
  ASSERT_FALSE(run_update("chart-server", server_.url("/"), recorded.sink()));
  EXPECT_EQ(read_file(bin_dir_ / "chart-server"), old_build_);
  const auto unit_commands = [this] {
    std::vector<std::string> kept;
    for (const std::string& verb : verbs()) {
      if (verb != "show") kept.push_back(verb);
    }
    return kept;
  };
  EXPECT_EQ(unit_commands(), (std::vector<std::string>{"stop", "start", "stop", "start"}));

  const StateStore store(settings_.state_dir);
  ASSERT_TRUE(keep_previous_build(bin_dir_, "chart-server"));
  ASSERT_TRUE(record_swap_intent(store, "chart-server"));
  ASSERT_EQ(recover_interrupted_swaps(settings_).size(), 1U);
  EXPECT_EQ(unit_commands(), (std::vector<std::string>{"stop", "start", "stop", "start", "stop", "start"}));
  for (const std::string& call : timeout_calls()) {
    if (call.find(" stop ") != std::string::npos || call.find(" start ") != std::string::npos) {
      EXPECT_TRUE(call.starts_with("180 systemctl --no-ask-password ")) << call;
    }
  }
}

// A signed update with the window on puts its signature time into the swap
// record before the unit is stopped.
TEST_F(HealthWindowTest, TheSwapRecordCarriesTheSignatureTimeGiven) {
  const StateStore store(settings_.state_dir);
  ASSERT_TRUE(store.prepare());
  ASSERT_TRUE(record_swap_intent(store, "chart-server", 2000000100));
  EXPECT_EQ(read_file(settings_.state_dir / "chart-server.intent.json"),
            "{\"binary\":\"chart-server\",\"signed\":2000000100}\n");
  ASSERT_TRUE(record_swap_intent(store, "chart-server"));
  EXPECT_EQ(read_file(settings_.state_dir / "chart-server.intent.json"), "{\"binary\":\"chart-server\"}\n");
}

}  // namespace
}  // namespace orvex::engine
