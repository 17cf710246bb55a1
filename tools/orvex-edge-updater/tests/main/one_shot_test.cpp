/*
 * Runs run_one_shot in-process with a scripted pipeline and compares its status, stdout and stderr
 * with exact text. The run helper loads the settings from the process environment on each call, so
 * a test has to set the JSONL variable through ScopedEnv before calling it. The scripted pipeline
 * then decides which targets succeed, and no download takes place.
 */
#include "main/one_shot.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/testing.hpp"

namespace orvex::cli {
namespace {

using orvex::testing::ScopedEnv;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A stand-in pipeline that emits one event and fails for "chart-server".
Expected<void> scripted(std::string_view binary, const std::optional<std::string>& base_url,
                        const engine::ProgressSink& progress) {
  // Text mode prints the first argument and JSON mode the event, whose message leaves out the URL.
  // "<absent>" tells a missing base URL from an empty one, which prints nothing after "from ".
  progress("Downloading " + std::string(binary) + " from " + base_url.value_or("<absent>"),
           engine::phase_event(binary, "download", "Downloading " + std::string(binary)));
  if (binary == "chart-server") {
    // Contexts are added from the inside out and printed the other way round, so the HTTP GET part
    // leads the error line.
    return Error("connection refused").with_context("tcp connect").with_context("HTTP GET https://h/chart-server");
  }
  return {};
}

Outcome run(const UpdaterArgs& args) {
  std::ostringstream out;
  std::ostringstream err;
  auto settings = load_settings(process_environment(), SettingUse::one_shot);
  EXPECT_TRUE(settings);
  const int status = run_one_shot(args, *settings, out, err,
                                  {.err_terminal_columns = std::nullopt,
                                   .terminal_type = std::nullopt,
                                   .update = scripted,
                                   .audit = {},
                                   .user = {}});
  return {status, out.str(), err.str()};
}

TEST(OneShot, RejectedTargetListIsStatusTwoWithNothingOnStdout) {
  ScopedEnv jsonl("ORVEX_EDGE_UPDATER_PROGRESS_JSONL", "1");
  // JSON lines are on, yet the rejection comes as plain text on stderr: the list is refused before
  // a plan event is written.
  const Outcome r = run({false, {"bogus"}, std::nullopt});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Unsupported binary 'bogus'. Allowed: fleet-agent, orvex-lookup, orvex-guide-server, chart-server, "
            "chart-warmer, path-planner\n");
}

TEST(OneShot, FailedPlanKeepsEarlierLinesAndPrintsTheErrorOnOneLine) {
  ScopedEnv jsonl("ORVEX_EDGE_UPDATER_PROGRESS_JSONL", std::nullopt);
  // One argument carries three names, counted as three steps. The plan stops at the failing second
  // one, so path-planner is never announced.
  const Outcome r = run({false, {"orvex-lookup,chart-server,path-planner"}, ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Planned 3 binary update(s)\n"
            "orvex-edge-updater: [1/3] updating 'orvex-lookup' \u2026\n"
            "Downloading orvex-lookup from \n"
            "orvex-edge-updater: [2/3] updating 'chart-server' \u2026\n"
            "Downloading chart-server from \n");
  EXPECT_EQ(r.err, "HTTP GET https://h/chart-server: tcp connect: connection refused\n");
}

TEST(OneShot, JsonLinesOnlyForExactlyOne) {
  const UpdaterArgs args{false, {"path-planner"}, std::nullopt};
  const std::string text =
      "Planned 1 binary update(s)\norvex-edge-updater: [1/1] updating 'path-planner' \u2026\n"
      "Downloading path-planner from <absent>\n";
  // Near misses of "1": the value is neither trimmed nor read as a number or a boolean, so each of
  // these leaves text mode on.
  for (const char* value : {"true", "01", " 1", "1 ", "", "yes"}) {
    ScopedEnv jsonl("ORVEX_EDGE_UPDATER_PROGRESS_JSONL", value);
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text) << value;
  }
  ScopedEnv jsonl("ORVEX_EDGE_UPDATER_PROGRESS_JSONL", "1");
  const Outcome r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"message\":\"Planned 1 binary update(s)\",\"steps\":1,\"targets\":[\"path-planner\"],\"ty\":\"plan\"}\n"
            "{\"binary\":\"path-planner\",\"message\":\"orvex-edge-updater: [1/1] updating 'path-planner' \u2026\","
            "\"phase\":\"start\",\"step\":1,\"steps\":1,\"ty\":\"step\"}\n"
            "{\"binary\":\"path-planner\",\"message\":\"Downloading path-planner\",\"phase\":\"download\","
            "\"ty\":\"phase\"}\n");
}

}  // namespace
}  // namespace orvex::cli
