// The per-binary pipeline end to end: a real loopback HTTPS server, a
// temporary bin directory and a fake `timeout` that plays systemctl.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <mutex>
#include <regex>
#include <thread>

#include "engine/pipeline/staging_suffix.hpp"
#include "engine/pipeline/update.hpp"
#include "platform/child_process.hpp"
#include "platform/prepared_swap.hpp"
#include "support/pipeline_fixture.hpp"

namespace orvex::engine {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// A typical test publishes an object on the loopback server, calls run_update() and then compares
// three records: the events the sink received, the calls the fake `timeout` logged, and the names,
// contents and modes left in bin_dir_.
class UpdateTest : public testing::PipelineTest {
 protected:
  // The staging suffix the stage event names.
  static std::string staging_suffix_of(const std::string& stage_line) {
    std::smatch match;
    // The pattern is anchored at the end, so only digits that close the line count: "Staged 4096
    // bytes to /b/path-planner.tmp.17" yields "17", not 4096. A line without such an ending yields
    // the empty string.
    const std::regex pattern(R"(\.tmp\.([0-9]+)$)");
    if (!std::regex_search(stage_line, match, pattern)) return {};
    return match[1];
  }

  // The expected record, spelled out (the texts here need no escaping).
  static std::string phase_text(const std::string& binary, const std::string& phase, const std::string& message) {
    // Records are compared as text, so the order of the keys is part of the expectation: binary,
    // message, phase, ty.
    return R"({"binary":")" + binary + R"(","message":")" + message + R"(","phase":")" + phase + R"(","ty":"phase"})";
  }

  // Serves the tests that run a single update. Tests that loop over cases make a fresh Recorded
  // for each run, because events left from an earlier run would shift the indexes and break the
  // comparisons.
  Recorded recorded_;
};

TEST_F(UpdateTest, UnitBinaryGoesThroughStopSwapStartWithEveryEvent) {
  // The extra 17 bytes keep the size off any block boundary, so a transfer or write that lost a
  // partial last block would fail the byte comparison below.
  const std::string object = elf_object(3 * 1024 * 1024 + 17);
  publish("chart-server", object);
  fs::create_directories(bin_dir_);
  write_file(bin_dir_ / "chart-server", "old build");
  // The old file gets a mode other than 0755, so the mode check at the end cannot pass merely
  // because the old permissions carried over.
  fs::permissions(bin_dir_ / "chart-server", fs::perms(0600));

  // The suffix the update picks cannot be known in advance, so two samples taken around the run
  // bracket it. Both bounds are inclusive, since neighbouring samples may be equal.
  const auto before = staging_suffix();
  const auto result = run_update("chart-server", server_.url("/Orvex"), recorded_.sink());
  const auto after = staging_suffix();
  ASSERT_TRUE(result) << result.error().one_line();

  ASSERT_EQ(recorded_.events.size(), 6U);
  const std::string suffix = staging_suffix_of(recorded_.events[1].first);
  ASSERT_FALSE(suffix.empty()) << recorded_.events[1].first;
  // The high half is taken as 0: std::stoull() throws if the digits exceed 64 bits. Printing the
  // value again then has to give back the same text, which rules out leading zeros, as "007" would
  // come back as "7".
  const StagingSuffix suffix_value{0, std::stoull(suffix)};
  EXPECT_EQ(suffix_value.decimal(), suffix);
  EXPECT_LE(before, suffix_value);
  EXPECT_LE(suffix_value, after);

  const std::string url = server_.url("/Orvex/chart-server-latest.firmware");
  const std::string staging = (bin_dir_ / ("chart-server.tmp." + suffix)).string();
  const std::string target = (bin_dir_ / "chart-server").string();
  const std::string staged = "Staged " + std::to_string(object.size()) + " bytes to " + staging;
  // Each pair holds the line for people first and the JSON record second. The two wordings differ
  // on purpose in places, for example "systemctl stop ..." against "Stopping ...", so neither can
  // be derived from the other.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Downloading " + url, phase_text("chart-server", "download", "Downloading " + url)},
      {staged, phase_text("chart-server", "stage", staged)},
      {"systemctl stop chart-server.service (sudo -n; may take up to ~3 min)",
       phase_text("chart-server", "systemd_stop", "Stopping chart-server.service (sudo -n + timeout)")},
      {"Installing " + staging + " -> " + target,
       phase_text("chart-server", "install", "Install " + staging + " -> " + target)},
      {"systemctl start chart-server.service (sudo -n; may take up to ~3 min)",
       phase_text("chart-server", "systemd_start", "Starting chart-server.service (sudo -n + timeout)")},
      {"orvex-edge-updater: 'chart-server' updated successfully",
       phase_text("chart-server", "done_target", "'chart-server' updated successfully")},
  };
  // Comparing the whole vector fixes the number and the order of the events as well as their text.
  EXPECT_EQ(recorded_.events, expected);
  // One record is written out by hand, so that a mistake inside phase_text() cannot hide in both
  // sides of the comparison.
  EXPECT_EQ(recorded_.events[0].second,
            R"({"binary":"chart-server","message":"Downloading )" + url + R"(","phase":"download","ty":"phase"})");

  // The log holds the arguments given to `timeout`: the limit in seconds, then the command. 180
  // seconds is the "~3 min" of the event lines.
  EXPECT_EQ(timeout_calls(), (std::vector<std::string>{"180 sudo -n systemctl stop chart-server.service",
                                                       "180 sudo -n systemctl start chart-server.service"}));
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two binaries of 3 MiB each, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(read_file(target) == object);
  EXPECT_EQ(mode_of(target), fs::perms(0755));  // was 0600
  // With the target as the only entry, the staging file was moved into place and not copied.
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
}

// Either way of controlling units, through the whole swap: the stop and
// start events name the mode, every command is the mode's own, and a
// refused stop names the mode's rule and starts the unit again the same way.
TEST_F(UpdateTest, EachUnitControlModeCarriesThroughTheSwap) {
  using testing::ScopedEnv;
  // One way of controlling units, with the texts and command prefixes that must change with it.
  // The same case serves a swap that works and then one whose stop is refused.
  struct Case {
    UnitControl control;
    std::string named;    // in the stop and start events
    std::string command;  // each stop and start call, up to the verb
    std::string refusal;  // standard error of a refused stop
    std::string refused;  // the update's error then, up to "stderr: "
  };
  const Case cases[] = {
      {UnitControl::sudo, "sudo -n", "180 sudo -n systemctl ", "sudo: a password is required\n",
       "systemctl stop fleet-agent.service needs non-interactive sudo for user `pi`. Install "
       "deploy/systemd/orvex-edge-updater.sudoers as /etc/sudoers.d/orvex-edge-updater (see deploy-to-pi). "},
      {UnitControl::polkit, "polkit", "180 systemctl --no-ask-password ",
       "Failed to stop fleet-agent.service: Interactive authentication required.\n",
       "systemctl stop fleet-agent.service needs the polkit rule for user `pi`. Install polkitd (apt-get install "
       "polkitd), so that the package's /usr/share/polkit-1/rules.d/orvex-edge-updater.rules takes effect. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    settings_.unit_control = c.control;
    // The filler byte is 'a' plus the mode's number, so the modes install different contents and
    // the second round cannot pass on the file the first one left.
    const std::string object = elf_object(4096, static_cast<char>('a' + static_cast<int>(c.control)));
    publish("fleet-agent", object);
    // The log is emptied before each update, so the exact call lists below cover that one run.
    write_file(timeout_log_, "");
    Recorded swapped;
    const auto result = run_update("fleet-agent", server_.url("/Orvex/"), swapped.sink());
    ASSERT_TRUE(result) << result.error().one_line();
    ASSERT_EQ(swapped.events.size(), 6U);
    // In a swap with a unit, index 2 is the stop and index 4 the start, with the install event
    // between them.
    EXPECT_EQ(swapped.events[2],
              std::make_pair("systemctl stop fleet-agent.service (" + c.named + "; may take up to ~3 min)",
                             phase_text("fleet-agent", "systemd_stop",
                                        "Stopping fleet-agent.service (" + c.named + " + timeout)")));
    EXPECT_EQ(swapped.events[4],
              std::make_pair("systemctl start fleet-agent.service (" + c.named + "; may take up to ~3 min)",
                             phase_text("fleet-agent", "systemd_start",
                                        "Starting fleet-agent.service (" + c.named + " + timeout)")));
    EXPECT_EQ(timeout_calls(), (std::vector<std::string>{c.command + "stop fleet-agent.service",
                                                         c.command + "start fleet-agent.service"}));
    EXPECT_TRUE(read_file(bin_dir_ / "fleet-agent") == object);

    // This build differs from the installed one by its filler. The last check of the round can
    // therefore tell that the refused update left the earlier object in place.
    publish("fleet-agent", elf_object(4096, 'x'));
    write_file(timeout_log_, "");
    // Both settings are scoped to this round, because the next one begins with a swap whose stop
    // has to succeed.
    const ScopedEnv code("FAKE_TIMEOUT_STOP_EXIT", "1");
    const ScopedEnv err("FAKE_TIMEOUT_STOP_STDERR", c.refusal);
    Recorded refused;
    const auto denied = run_update("fleet-agent", server_.url("/Orvex/"), refused.sink());
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().message().starts_with(c.refused + "stderr: ")) << denied.error().message();
    // After a refused stop the update asks for the unit's state, with a limit of 10 seconds and
    // without sudo in either mode. The fake reports the unit as not active unless told otherwise,
    // so a start with the mode's own command follows.
    EXPECT_EQ(timeout_calls(), (std::vector<std::string>{c.command + "stop fleet-agent.service",
                                                         "10 systemctl is-active fleet-agent.service",
                                                         c.command + "start fleet-agent.service"}));
    EXPECT_TRUE(read_file(bin_dir_ / "fleet-agent") == object);
  }
}

TEST_F(UpdateTest, NoUnitBinaryIsInstalledWithoutSystemctlWhenNothingWasInstalled) {
  const std::string object = elf_object(4096, 'k');
  publish("path-planner", object);

  // bin_dir_ does not exist yet at this point, so this run also covers its creation by the update.
  const auto result = run_update("path-planner", server_.url("/Orvex/"), recorded_.sink());
  ASSERT_TRUE(result) << result.error().one_line();

  // Five events instead of six: the stop and start are gone and one notice takes their place. That
  // notice also carries the phase "install", so the phase occurs twice in a row.
  ASSERT_EQ(recorded_.events.size(), 5U);
  const std::string suffix = staging_suffix_of(recorded_.events[1].first);
  const std::string url = server_.url("/Orvex/path-planner-latest.firmware");
  const std::string staging = (bin_dir_ / ("path-planner.tmp." + suffix)).string();
  const std::string target = (bin_dir_ / "path-planner").string();
  const std::string staged = "Staged 4096 bytes to " + staging;
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Downloading " + url, phase_text("path-planner", "download", "Downloading " + url)},
      {staged, phase_text("path-planner", "stage", staged)},
      {"No systemd unit for this binary; replacing file only",
       phase_text("path-planner", "install", "No systemd unit; replacing binary file only")},
      {"Installing " + staging + " -> " + target,
       phase_text("path-planner", "install", "Install " + staging + " -> " + target)},
      {"orvex-edge-updater: 'path-planner' updated successfully",
       phase_text("path-planner", "done_target", "'path-planner' updated successfully")},
  };
  EXPECT_EQ(recorded_.events, expected);
  EXPECT_TRUE(timeout_calls().empty());
  EXPECT_TRUE(read_file(target) == object);
  EXPECT_EQ(mode_of(target), fs::perms(0755));
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"path-planner"});
}

TEST_F(UpdateTest, EnvironmentBaseUrlAndHttpsRedirectAreFollowed) {
  publish("chart-warmer", elf_object(100));
  // Upper-case scheme, no trailing slash, behind a blank override.
  settings_.base_url = "HTTPS://127.0.0.1:" + std::to_string(server_.port()) + "/redirect=https/Orvex";

  // An override made of blanks counts as none, so the address in settings_ is used. Passing an
  // empty or blank value is therefore not an error.
  const auto result = run_update("chart-warmer", std::string(" \t "), recorded_.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  // The event shows the normalized address: the scheme in the form server_.url() gives it, and a
  // "/" added before the object name.
  EXPECT_EQ(recorded_.events.front().first,
            "Downloading " + server_.url("/redirect=https/Orvex/chart-warmer-latest.firmware"));
  // One request gets the redirect and the second fetches the object from where it points.
  EXPECT_EQ(requests().size(), 2U);
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-warmer"});
}

// Refusals before the download: nothing is emitted, requested or created.
TEST_F(UpdateTest, RefusalsBeforeTheDownloadLeaveNoTrace) {
  struct Case {
    std::string binary;
    std::optional<std::string> base_url;
    std::string message;
  };
  // The first case differs from an allowed name only in its capital letter, so names are matched
  // exactly. In the last one the blanks around the address are gone from the message, and the
  // address is invalid because the bracket around the host is never closed.
  const std::vector<Case> cases{
      {"Chart-server", server_.url("/"),
       "Unsupported binary 'Chart-server'. Allowed: fleet-agent, orvex-lookup, orvex-guide-server, "
       "chart-server, chart-warmer, path-planner"},
      {"chart-server", std::string("http://127.0.0.1:1/Orvex/"), "base_url must use https://"},
      {"chart-server", std::string("  https://[::1/  "), "Invalid base_url 'https://[::1/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Recorded recorded;
    const auto result = run_update(c.binary, c.base_url, recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(recorded.events.empty());
  }
  // Checked once after the loop, as the cases share the directory and the server: a trace left by
  // one of them would still be there.
  EXPECT_FALSE(fs::exists(bin_dir_));
  EXPECT_TRUE(requests().empty());
}

// Failures of the download and of its checks: only the download event, no
// file in the bin directory.
TEST_F(UpdateTest, DownloadFailuresEndAfterTheDownloadEventWithNothingStaged) {
  // One failing download. The path tells the test server how to misbehave, and the object is what
  // it would otherwise deliver.
  struct Case {
    std::string label;
    std::string path;                    // base URL path on the test server
    std::optional<std::string> object;   // published object, when the case needs one
    std::string message;                 // outermost message; "{url}" is the object URL
    bool has_cause;
    std::string cause_part = {};         // text the cause must contain
  };
  // At 65536 bytes the object is far longer than the 1000 in the "short" and "reset" paths, so
  // those cases end with the body incomplete.
  const std::string elf = elf_object(64 * 1024);
  const std::string elf_message =
      "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";
  // Three bytes are one fewer than the ELF magic, so the check must cope with a body shorter than
  // what it looks for. The literal is split after "\x7F" because a hex escape takes every hex
  // digit that follows, and 'E' is one. The 305 case sends a location too, yet has to be reported
  // as a plain status and not followed.
  const std::vector<Case> cases{
      {"missing object", "/Orvex/", std::nullopt, "HTTP 404 Not Found for {url}", false},
      {"server error", "/status=503/", elf, "HTTP 503 Service Unavailable for {url}", false},
      {"code without a phrase", "/status=599/", elf, "HTTP 599 <unknown status code> for {url}", false},
      {"redirect without location", "/status=302/", elf, "HTTP 302 Found for {url}", false},
      {"location on a code that is no redirect", "/status=305/redirect=https/", elf,
       "HTTP 305 Use Proxy for {url}", false},
      {"empty body", "/empty/", elf, "empty body from {url}", false},
      {"three bytes", "/", std::string("\x7F" "EL"), elf_message, false},
      {"not ELF", "/", std::string("MZ\x90 not an ELF file"), elf_message, false},
      {"body cut short", "/short=1000/", elf, "reading response body", true},
      {"connection reset mid-body", "/reset=1000/", elf, "reading response body", true},
      {"redirect to http", "/redirect=http/", elf, "HTTP GET {url}", true, "non-https URL: http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.object) {
      publish("fleet-agent", *c.object);
    } else {
      // The cases share one published name, so an object from an earlier case must not answer this
      // one. Removing a file that does not exist is no error, which matters for the first case.
      fs::remove(objects_ / "fleet-agent-latest.firmware");
    }
    Recorded recorded;
    const auto result = run_update("fleet-agent", server_.url(c.path), recorded.sink());
    ASSERT_FALSE(result);
    const std::string url = server_.url(c.path) + "fleet-agent-latest.firmware";
    std::string message = c.message;
    // The port is known only at run time, so the address is filled in here in place of the five
    // characters "{url}". Messages without the mark are compared as they stand.
    if (const auto at = message.find("{url}"); at != std::string::npos) message.replace(at, 5, url);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(!result.error().causes().empty(), c.has_cause) << result.error().one_line();
    // An empty cause_part is found at position 0 of any text, so this check passes by itself for
    // the cases that name no cause.
    EXPECT_NE(result.error().one_line().find(c.cause_part), std::string::npos) << result.error().one_line();
    EXPECT_EQ(recorded.phases(), std::vector<std::string>{"download"});
    EXPECT_TRUE(bin_entries().empty());
    EXPECT_TRUE(timeout_calls().empty());
  }
}

TEST_F(UpdateTest, FailedStopDeletesStagingAndLeavesInstalledFileAlone) {
  publish("orvex-guide-server", elf_object(2048));
  fs::create_directories(bin_dir_);
  write_file(bin_dir_ / "orvex-guide-server", "old build");
  // The fake's stop then exits with 5, an ordinary failure, unlike 124, which is reported as a
  // timeout.
  set_env("FAKE_TIMEOUT_STOP_EXIT", "5");
  set_env("FAKE_TIMEOUT_STOP_STDERR", "Unit orvex-guide.service not loaded.\n");

  const auto result = run_update("orvex-guide-server", server_.url("/"), recorded_.sink());
  ASSERT_FALSE(result);
  // The unit's name is not the binary's: orvex-guide-server runs as orvex-guide.service. The line
  // break that ended the fake's standard error is trimmed from the message.
  EXPECT_EQ(result.error().message(),
            "systemctl stop orvex-guide.service failed: Some(5) stdout= stderr=Unit orvex-guide.service not "
            "loaded.");
  // The systemd_start here belongs to the recovery, not to a finished swap: no install event comes
  // before it.
  EXPECT_EQ(recorded_.phases(), (std::vector<std::string>{"download", "stage", "systemd_stop", "systemd_start"}));
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"orvex-guide-server"});
  EXPECT_EQ(read_file(bin_dir_ / "orvex-guide-server"), "old build");
  EXPECT_EQ(timeout_calls(), (std::vector<std::string>{"180 sudo -n systemctl stop orvex-guide.service",
                                                       "10 systemctl is-active orvex-guide.service",
                                                       "180 sudo -n systemctl start orvex-guide.service"}));
}

TEST_F(UpdateTest, StopThatCannotRunKeepsStaging) {
  if (orvex::testing::under_emulation()) {
    GTEST_SKIP() << "under qemu-user a spawn of a missing program reports exit status 127 from the child "
                    "instead of a spawn error";
  }
  publish("orvex-lookup", elf_object(2048));
  fs::create_directories(bin_dir_);
  write_file(bin_dir_ / "orvex-lookup", "old build");
  // With an empty directory as the whole PATH, `timeout` itself is not found. The stop then fails
  // to launch at all, unlike a stop that ran and returned an error.
  const fs::path empty = make_dir(root_ / "empty-path");
  set_env("PATH", empty.string());

  const auto result = run_update("orvex-lookup", server_.url("/"), recorded_.sink());
  ASSERT_FALSE(result);
  // The message names the command that could not be launched, and the system's reason follows as a
  // cause. There is no exit status to report.
  EXPECT_EQ(result.error().message(), "timeout 180s sudo -n systemctl stop orvex-lookup.service");
  EXPECT_FALSE(result.error().causes().empty());
  // No systemd_start follows, because the stop was never issued and the unit needs no recovery.
  // The new build stays behind in its staging file.
  EXPECT_EQ(recorded_.phases(), (std::vector<std::string>{"download", "stage", "systemd_stop"}));
  const auto entries = bin_entries();
  // The index checks rely on bin_entries() giving sorted names: "orvex-lookup" is a prefix of its
  // staging name and so comes first.
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0], "orvex-lookup");
  EXPECT_TRUE(entries[1].starts_with("orvex-lookup.tmp."));
  EXPECT_EQ(read_file(bin_dir_ / "orvex-lookup"), "old build");
}

TEST_F(UpdateTest, FailedStartLeavesTheNewFileInstalledAndNamesTheLogs) {
  const std::string object = elf_object(2048);
  publish("fleet-agent", object);
  set_env("FAKE_TIMEOUT_START_EXIT", "1");
  set_env("FAKE_TIMEOUT_START_STDERR", "Job for fleet-agent.service failed.\n");

  const auto result = run_update("fleet-agent", server_.url("/"), recorded_.sink());
  ASSERT_FALSE(result);
  // The two periods after "failed" are expected: one ends the fake's standard error and the other
  // ends the sentence before the hint about the logs.
  EXPECT_EQ(result.error().one_line(),
            "systemctl start fleet-agent.service failed: Some(1) stdout= stderr=Job for fleet-agent.service "
            "failed.. Service logs: journalctl -u fleet-agent.service -b --no-pager -n 80");
  // The list ends with the one failed start: it is not tried a second time, and done_target is not
  // reported.
  EXPECT_EQ(recorded_.phases(),
            (std::vector<std::string>{"download", "stage", "systemd_stop", "install", "systemd_start"}));
  // The start comes after the rename, and a failed start does not bring the old file back.
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"fleet-agent"});
  EXPECT_TRUE(read_file(bin_dir_ / "fleet-agent") == object);
  EXPECT_EQ(mode_of(bin_dir_ / "fleet-agent"), fs::perms(0755));
}

// Restores this process's descriptor limit at the end of the scope.
class DescriptorLimit {
 public:
  // Saves the soft and the hard limit together. The destructor can raise the soft limit again
  // without privileges only as long as the hard one was not lowered in between.
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would set the saved limit a second time when it goes out of scope, perhaps after
  // someone else changed it.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Whatever fails once the stop command was issued, the unit is started
// again unless systemd still reports it active, and the caller learns how
// that went after the error it would have had.
TEST_F(UpdateTest, EveryFailureAfterTheStopStartsTheUnitAgain) {
  // One failure after the stop was issued: how the fake and the target are prepared, and what the
  // caller must then see in the error, the phases and the calls.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fake;  // FAKE_TIMEOUT_* settings
    // Makes the installed name a directory, which a regular file cannot be renamed over, so the
    // stop works and the install step fails.
    bool target_is_directory = false;
    std::string message_start;  // the error's own message begins so
    std::string note;           // its last line ("" when no start was tried)
    std::vector<std::string> phases;
  };
  const std::string stop = "180 sudo -n systemctl stop chart-server.service";
  const std::string ask = "10 systemctl is-active chart-server.service";
  const std::string start = "180 sudo -n systemctl start chart-server.service";
  // In both lists the closing systemd_start is the recovery start, which is why no done_target
  // comes after it.
  const std::vector<std::string> up_to_install{"download", "stage", "systemd_stop", "install", "systemd_start"};
  const std::vector<std::string> up_to_stop{"download", "stage", "systemd_stop", "systemd_start"};
  // 124 is the status `timeout` returns when it had to end the command, hence "timed out" and not
  // "failed". An is-active status of 0 means the unit still runs, so that case expects no start
  // and no note. The expected rename message stops at "tmp." because the digits after it change
  // from run to run.
  const std::vector<Case> cases{
      {"rename fails", {}, true, "rename " + (bin_dir_ / "chart-server.tmp.").string(),
       "chart-server.service was started again", up_to_install},
      {"stop cut off by timeout, unit inactive", {{"FAKE_TIMEOUT_STOP_EXIT", "124"}}, false,
       "systemctl stop chart-server.service timed out", "chart-server.service was started again", up_to_stop},
      {"stop failed, unit still active",
       {{"FAKE_TIMEOUT_STOP_EXIT", "1"}, {"FAKE_TIMEOUT_IS_ACTIVE_EXIT", "0"}}, false,
       "systemctl stop chart-server.service failed", "", {"download", "stage", "systemd_stop"}},
      {"start again fails",
       {{"FAKE_TIMEOUT_STOP_EXIT", "124"}, {"FAKE_TIMEOUT_START_EXIT", "1"}}, false,
       "systemctl stop chart-server.service timed out",
       "chart-server.service could not be started again: systemctl start chart-server.service failed: Some(1)",
       up_to_stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorLimit limit;
    // Every case starts from a new directory. The first one leaves a directory at the installed
    // name, and writing "old build" there would fail in the next.
    fs::remove_all(bin_dir_);
    fs::create_directories(bin_dir_);
    write_file(bin_dir_ / "chart-server", "old build");
    if (c.target_is_directory) {
      fs::remove(bin_dir_ / "chart-server");
      fs::create_directories(bin_dir_ / "chart-server");
      write_file(bin_dir_ / "chart-server" / "inside", "x");
    }
    fs::remove(timeout_log_);
    publish("chart-server", elf_object(2048));
    // Settings from an earlier case must not carry over. The last case, for example, would inherit
    // the is-active status 0 of the one before it, and the start it expects to fail would not be
    // tried.
    for (const char* name : {"FAKE_TIMEOUT_STOP_RUN", "FAKE_TIMEOUT_STOP_EXIT", "FAKE_TIMEOUT_IS_ACTIVE_EXIT",
                             "FAKE_TIMEOUT_START_EXIT"}) {
      set_env(name, std::nullopt);
    }
    for (const auto& [name, value] : c.fake) set_env(name, value);
    Recorded recorded;

    const auto result = run_update("chart-server", server_.url("/"), recorded.sink());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().one_line();
    if (c.note.empty()) {
      // The state is asked for here as well, and the answer that the unit is active ends the
      // recovery there.
      EXPECT_EQ(timeout_calls(), (std::vector<std::string>{stop, ask}));
    } else {
      // The note on the recovery is the last link of the chain, after the original error, so the
      // caller still sees first what went wrong.
      EXPECT_TRUE(result.error().chain().back().starts_with(c.note)) << result.error().one_line();
      EXPECT_EQ(timeout_calls(), (std::vector<std::string>{stop, ask, start}));
    }
    EXPECT_EQ(recorded.phases(), c.phases);
    // A failed stop leaves the installed build; a failure after the rename
    // leaves the new one, complete.
    const bool renamed = std::find(c.phases.begin(), c.phases.end(), "install") != c.phases.end();
    // Leaves out the case that reached the install phase: its target is a directory, so there is
    // no old file to read.
    if (!renamed) {
      EXPECT_EQ(read_file(bin_dir_ / "chart-server"), "old build");
    }
  }
}

// Every descriptor taken while the unit stops (a flood of connections in
// server mode): the soft limit drops below what is open at the stop (the
// pipes to this command close after it). The rename and its flushes use
// descriptors opened before the stop and the start uses the reserve, so
// the swap succeeds and says so.
TEST_F(UpdateTest, DescriptorsExhaustedDuringTheStopStillSwapAndReportSuccess) {
  if (orvex::testing::under_emulation()) GTEST_SKIP() << "the emulator holds descriptors of its own";
  // Restores the limit even when a failed ASSERT leaves the test early; otherwise the later tests
  // of this process would run short of descriptors.
  DescriptorLimit limit;
  fs::create_directories(bin_dir_);
  write_file(bin_dir_ / "chart-server", "old build");
  const std::string object = elf_object(2048);
  publish("chart-server", object);
  // Run while the unit stops, with $PPID naming this process. If 30 entries are open, the soft
  // limit becomes 20: descriptors already open keep working, but a new one numbered 20 or higher
  // is refused. The colon at the end sets the soft limit alone, and the hard limit stays high
  // enough for DescriptorLimit to undo the change.
  set_env("FAKE_TIMEOUT_STOP_RUN", "prlimit --pid $PPID --nofile=$(( $(ls /proc/$PPID/fd | wc -l) - 10 )):");
  Recorded recorded;
  const auto result = run_update("chart-server", server_.url("/"), recorded.sink());
  set_env("FAKE_TIMEOUT_STOP_RUN", std::nullopt);
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(recorded.phases(),
            (std::vector<std::string>{"download", "stage", "systemd_stop", "install", "systemd_start", "done_target"}));
  EXPECT_TRUE(read_file(bin_dir_ / "chart-server") == object);
  EXPECT_EQ(mode_of(bin_dir_ / "chart-server"), fs::perms(0755));
}

// Two updates of one binary at once take turns: the second stops the unit
// only after the first started it, so what runs is what is on disk.
TEST_F(UpdateTest, UpdatesOfOneBinaryTakeTurns) {
  publish("chart-server", elf_object(4096));
  // Holds the first update inside its stop for 0.3 seconds, long enough for the second one to
  // arrive and find the binary taken.
  set_env("FAKE_TIMEOUT_STOP_RUN", "sleep 0.3");
  std::vector<std::string> notices;
  std::mutex notices_mutex;
  // Called on the thread of the update that waits, so the list needs the mutex. The checks below
  // read it without a lock because both threads are joined by then.
  settings_.lock_wait_notice = [&](const std::string& notice) {
    std::lock_guard lock(notices_mutex);
    notices.push_back(notice);
  };
  // Sized up front, so each thread writes its own element and the vector does not grow under them.
  std::vector<Expected<void>> results(2, Expected<void>{});
  {
    std::vector<std::thread> updates;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value, as the loop changes it while the threads start. The empty sink
      // means that an update also works with nobody listening.
      updates.emplace_back([this, &results, i] { results[static_cast<size_t>(i)] = run_update("chart-server", server_.url("/"), {}); });
    }
    for (auto& update : updates) update.join();
  }
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().one_line();
  const std::string stop = "180 sudo -n systemctl stop chart-server.service";
  const std::string start = "180 sudo -n systemctl start chart-server.service";
  // Overlapping updates would give an order such as stop, stop, start, start.
  EXPECT_EQ(timeout_calls(), (std::vector<std::string>{stop, start, stop, start}));
  // Exactly one notice: the update that came first does not wait and so says nothing.
  EXPECT_EQ(notices, std::vector<std::string>{"waiting for another update of 'chart-server' to finish"});
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-server"});
}

// Staging files a killed run left behind are removed before staging; other
// files are not.
TEST_F(UpdateTest, StaleStagingFilesOfTheBinaryAreRemoved) {
  publish("chart-warmer", elf_object(64));
  fs::create_directories(bin_dir_);
  // Only the binary's own name, ".tmp." and then at least one digit and nothing else marks a stale
  // file. The first two names fit, whatever their number. "x1" is not a number, the bare ".tmp."
  // has no digits, and the last two do not belong to this binary's staging files.
  for (const char* name : {"chart-warmer.tmp.1797329278063", "chart-warmer.tmp.7", "chart-warmer.tmp.x1",
                           "chart-warmer.tmp.", "path-planner.tmp.12", "chart-warmer-notes"}) {
    write_file(bin_dir_ / name, "left");
  }
  const auto result = run_update("chart-warmer", server_.url("/"), recorded_.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(bin_entries(), (std::vector<std::string>{"chart-warmer", "chart-warmer-notes", "chart-warmer.tmp.",
                                                     "chart-warmer.tmp.x1", "path-planner.tmp.12"}));
}

TEST_F(UpdateTest, BinDirThatCannotBeCreatedFailsBeforeTheDownload) {
  // A regular file where a parent directory should be makes the creation fail for root as well,
  // which missing permissions would not.
  write_file(root_ / "not-a-dir", "a file");
  const fs::path bin = root_ / "not-a-dir" / "bin";
  settings_.bin_dir = bin.string();

  const auto result = run_update("path-planner", server_.url("/"), recorded_.sink());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to create bin dir " + bin.string());
  EXPECT_FALSE(result.error().causes().empty());
  // The directory is created before the first event and the first request, so this failure costs
  // no download.
  EXPECT_TRUE(recorded_.events.empty());
  EXPECT_TRUE(requests().empty());
}

// A bin directory on a read-only mount (as a service sandbox makes the
// paths it does not list) is named before anything is downloaded or
// stopped. The test runs itself again in a mount namespace of its own.
TEST_F(UpdateTest, ReadOnlyBinDirFailsBeforeTheDownload) {
  constexpr const char* MOUNT_VARIABLE = "ORVEX_TEST_READ_ONLY_BIN_DIR";
  // The variable tells the two roles apart. When set, this is the inner run and its value is the
  // mounted directory; the return at the end of the block keeps that run from starting another.
  if (const char* mounted = std::getenv(MOUNT_VARIABLE)) {
    settings_.bin_dir = mounted;
    const auto result = run_update("chart-server", server_.url("/"), recorded_.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the bin directory " + std::string(mounted) +
                                            " is read-only here (a service sandbox keeps it so unless "
                                            "ReadWritePaths= in a drop-in names it)");
    EXPECT_TRUE(recorded_.events.empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(timeout_calls().empty());
    return;
  }
  if (testing::under_emulation()) GTEST_SKIP() << "the namespace would hold the emulator, not the test";
  const fs::path read_only = make_dir(root_ / "read-only");
  // Resolved here, in the test process: inside the new namespace the same link would name the
  // shell or `env` instead.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The user mapping lets an ordinary user mount inside the namespace, and the mount vanishes with
  // it. For the shell, "sh" after the script is $0 and the directory is $1. After the shift, "$@"
  // starts with the two assignments that `env` applies, followed by the test binary and its
  // filter.
  const auto ran = platform::run_command(
      {"unshare", "--mount", "--map-root-user", "sh", "-c",
       "mount -t tmpfs -o ro,size=64k tmpfs \"$1\" && shift && exec env \"$@\"", "sh", read_only.string(),
       std::string(MOUNT_VARIABLE) + "=" + read_only.string(), "ASAN_OPTIONS=detect_leaks=0", self,
       "--gtest_filter=UpdateTest.ReadOnlyBinDirFailsBeforeTheDownload"});
  ASSERT_TRUE(ran) << ran.error().one_line();
  // Without "[ RUN" in the output the inner test never started, so the namespace or the mount was
  // refused and nothing was learned about the update. Once it did start, a failure counts as a
  // real one.
  if (!ran->succeeded() && ran->stdout_bytes.find("[ RUN") == std::string::npos) {
    ORVEX_CANNOT_RUN("no mount namespace here: " << ran->stderr_bytes);
  }
  EXPECT_TRUE(ran->succeeded()) << ran->stdout_bytes << ran->stderr_bytes;
}

TEST_F(UpdateTest, BinDirIsCreatedWithItsParents) {
  publish("path-planner", elf_object(64));
  const fs::path bin = root_ / "data" / "halvorkin" / "bin";
  settings_.bin_dir = bin.string() + "/";

  // This binary has no unit, so event 3 is the "Installing ... -> ..." line, which shows both the
  // staging and the target path.
  const auto result = run_update("path-planner", server_.url("/"), recorded_.sink());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_TRUE(fs::is_regular_file(bin / "path-planner"));
  // A directory given with its trailing "/" gets no second one.
  EXPECT_EQ(recorded_.events[3].first.find("//path-planner"), std::string::npos) << recorded_.events[3].first;
}

TEST_F(UpdateTest, SinkThatThrowsDoesNotStopTheUpdate) {
  publish("chart-warmer", elf_object(64));
  int calls = 0;
  const ProgressSink throwing = [&calls](std::string_view, ProgressEvent) {
    // Counted before the throw, so calls also includes the ones whose exception the update
    // swallowed.
    ++calls;
    throw std::runtime_error("sink broke");
  };
  const auto result = run_update("chart-warmer", server_.url("/"), throwing);
  ASSERT_TRUE(result) << result.error().one_line();
  // Five is the full number of events for a binary without a unit, so the sink is still called
  // after its first exception.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(bin_entries(), std::vector<std::string>{"chart-warmer"});
}

// The rename goes ahead only while the staging name still refers to the
// file opened before the swap; the mode and flush act on that file, whatever
// was put at the installed name since.
TEST(PreparedSwap, RenamesAndFlushesOnlyTheFileItOpened) {
  testing::TempDir dir;
  const fs::path staging = dir / "binary.tmp.1";
  const fs::path target = dir / "binary";
  // The setuid bit in 04777 must be gone afterwards, so the mode is replaced and not added to.
  // Mode 0 denies even the owner an ordinary open, yet the swap has to work.
  for (const auto mode : {fs::perms(0600), fs::perms(04777), fs::perms(0)}) {
    write_file(staging, "x");
    fs::permissions(staging, mode);
    auto swap = platform::PreparedSwap::open(staging, dir.path());
    ASSERT_TRUE(swap) << swap.error().one_line();
    // Each round moves the staging file away, so the next one creates it anew and renames it over
    // the target of the round before.
    ASSERT_TRUE(swap->rename_over(target));
    ASSERT_TRUE(swap->sync_directory());
    ASSERT_TRUE(swap->set_mode_and_sync(0755));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    if (mode == fs::perms(0)) {
      // Planted at the installed name after the rename: left as it is.
      write_file(dir / "other", "y");
      fs::permissions(dir / "other", fs::perms(0600));
      fs::rename(dir / "other", target);
      // The second call goes to the file opened at the start, which no longer has a name, so the
      // planted file keeps its 0600.
      ASSERT_TRUE(swap->set_mode_and_sync(0755));
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    }
  }
  // What was planted at the staging name after it was opened: another
  // file, a link to the opened one, nothing.
  write_file(staging, "x");
  auto swap = platform::PreparedSwap::open(staging, dir.path());
  ASSERT_TRUE(swap);
  write_file(dir / "other", "y");
  // The staging name now leads to a different file from the one the swap holds. A check of the
  // name alone would accept it and install "y" as the update.
  fs::rename(dir / "other", staging);
  EXPECT_FALSE(swap->rename_over(target));
  fs::remove(staging);
  EXPECT_FALSE(swap->rename_over(target));
  // The "y" is the file planted in the last round of the loop; neither refused rename touched it.
  EXPECT_EQ(read_file(target), "y");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test. The name is free because the staging file was removed above.
  ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0);
  EXPECT_FALSE(platform::PreparedSwap::open(staging, dir.path()));  // without blocking
}

}  // namespace
}  // namespace orvex::engine
