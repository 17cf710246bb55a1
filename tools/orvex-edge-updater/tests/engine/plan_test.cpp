/*
 * Drives run_plan with a scripted update step in place of real downloads, and compares what
 * reaches the progress sink. The plan is announced first; then each target gets a step event and a
 * call of the update step, until one fails. A closing all_done event comes only after more than
 * one target. Events are compared as JSON text, so the order of keys counts as well as their
 * values.
 */
#include "engine/pipeline/plan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace orvex::engine {
namespace {

// Records every sink call as "line | event text".
struct Recorder {
  // The two vectors grow together: index i of both belongs to the same sink call.
  std::vector<std::string> lines;
  std::vector<std::string> events;
  ProgressSink sink() {
    // The sink holds a pointer to this Recorder, which must therefore stay in place and outlive
    // the sink.
    return [this](std::string_view line, ProgressEvent event) {
      lines.emplace_back(line);
      events.push_back(event_text(event));
    };
  }
};

// A stand-in pipeline: emits one phase per target and fails for `failing`.
UpdateStep scripted(std::vector<std::string>& calls, const std::string& failing = "") {
  // The call list is held by reference and must outlive the step, while the failing name is
  // copied, since the default argument is a temporary.
  return [&calls, failing](std::string_view binary, const std::optional<std::string>& base_url,
                           const ProgressSink& progress) -> Expected<void> {
    // An absent base URL is recorded as <absent> and an empty one as nothing after the @, so the
    // tests can tell the two apart.
    calls.push_back(std::string(binary) + "@" + base_url.value_or("<absent>"));
    // Reported before the failure is decided, so a failing target still leaves its line.
    report(progress, "line for " + std::string(binary), phase_event(binary, "download", "Downloading " + std::string(binary)));
    if (binary == failing) return Error("connection refused").with_context("HTTP GET https://x/" + std::string(binary));
    return {};
  };
}

TEST(Plan, OneTargetHasNoAllDoneEvent) {
  Recorder rec;
  std::vector<std::string> calls;
  const std::vector<std::string> targets = {"chart-warmer"};
  ASSERT_TRUE(run_plan(targets, std::string(""), rec.sink(), scripted(calls)));

  EXPECT_EQ(calls, std::vector<std::string>{"chart-warmer@"});  // empty base URL passed unchanged
  const std::vector<std::string> expected = {
      R"j({"message":"Planned 1 binary update(s)","steps":1,"targets":["chart-warmer"],"ty":"plan"})j",
      "{\"binary\":\"chart-warmer\",\"message\":\"orvex-edge-updater: [1/1] updating 'chart-warmer' \u2026\","
      "\"phase\":\"start\",\"step\":1,\"steps\":1,\"ty\":\"step\"}",
      R"j({"binary":"chart-warmer","message":"Downloading chart-warmer","phase":"download","ty":"phase"})j",
  };
  EXPECT_EQ(rec.events, expected);
  EXPECT_EQ(rec.lines[0], "Planned 1 binary update(s)");
  EXPECT_EQ(rec.lines[1], "orvex-edge-updater: [1/1] updating 'chart-warmer' \u2026");
  // For a phase the display line and the event's message are separate texts; for the plan and the
  // step above they are the same.
  EXPECT_EQ(rec.lines[2], "line for chart-warmer");
}

TEST(Plan, FailureAtSecondOfThreeStopsAndReturnsThatError) {
  Recorder rec;
  std::vector<std::string> calls;
  const std::vector<std::string> targets = {"orvex-lookup", "chart-server", "fleet-agent"};
  const auto result = run_plan(targets, std::nullopt, rec.sink(), scripted(calls, "chart-server"));

  ASSERT_FALSE(result);
  // The step's own error comes back with no context added by the plan.
  EXPECT_EQ(result.error().one_line(), "HTTP GET https://x/chart-server: connection refused");
  // fleet-agent is missing because the failure of the second target ends the loop; the first
  // target's update is not undone or repeated.
  EXPECT_EQ(calls, (std::vector<std::string>{"orvex-lookup@<absent>", "chart-server@<absent>"}));
  const std::vector<std::string> lines = {
      "Planned 3 binary update(s)",
      "orvex-edge-updater: [1/3] updating 'orvex-lookup' \u2026",
      "line for orvex-lookup",
      "orvex-edge-updater: [2/3] updating 'chart-server' \u2026",
      "line for chart-server",
  };
  EXPECT_EQ(rec.lines, lines);
}

TEST(Plan, TwoTargetsEndWithAllDone) {
  Recorder rec;
  std::vector<std::string> calls;
  const std::vector<std::string> targets = {"orvex-lookup", "fleet-agent"};
  ASSERT_TRUE(run_plan(targets, std::nullopt, rec.sink(), scripted(calls)));
  EXPECT_EQ(rec.events.front(),
            R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["orvex-lookup","fleet-agent"],"ty":"plan"})j");
  EXPECT_EQ(rec.events.back(), R"j({"message":"All 2 targets finished successfully","phase":"all_done","ty":"phase"})j");
  EXPECT_EQ(rec.lines.back(), "All 2 targets finished successfully");
  // One plan event, a step and a phase event for each of the two targets, and all_done: 1 + 2 * 2
  // + 1 = 6.
  EXPECT_EQ(rec.events.size(), 6u);
}

TEST(Plan, EmptyListEmitsOnlyThePlan) {
  Recorder rec;
  std::vector<std::string> calls;
  ASSERT_TRUE(run_plan({}, std::nullopt, rec.sink(), scripted(calls)));
  EXPECT_EQ(rec.events, std::vector<std::string>{R"j({"message":"Planned 0 binary update(s)","steps":0,"targets":[],"ty":"plan"})j"});
  EXPECT_TRUE(calls.empty());
}

TEST(EventText, EscapesOnlyQuotesBackslashesAndControls) {
  const ProgressEvent event = all_done_event("q\" b\\ \b\f\n\r\t \x01\x1f \x7f \u2026 caf\u00e9");
  EXPECT_EQ(event_text(event),
            "{\"message\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \u2026 caf\u00e9\",\"phase\":\"all_done\",\"ty\":\"phase\"}");
}

// A path that is not UTF-8 must not break the record; the bad byte becomes
// U+FFFD.
TEST(EventText, InvalidUtf8IsReplaced) {
  EXPECT_EQ(event_text(phase_event("chart-server", "stage", "Staged 1 bytes to /bin/\xff")),
            "{\"binary\":\"chart-server\",\"message\":\"Staged 1 bytes to /bin/\xef\xbf\xbd\",\"phase\":\"stage\",\"ty\":\"phase\"}");
}

// Nothing a sink does changes the plan: one that throws on every event
// still sees every event, and the plan succeeds.
TEST(Plan, ThrowingSinkDoesNotStopThePlan) {
  int calls = 0;
  const ProgressSink throwing = [&calls](std::string_view, ProgressEvent) {
    ++calls;
    throw std::runtime_error("sink broke");
  };
  std::vector<std::string> updated;
  const std::vector<std::string> targets = {"orvex-lookup", "fleet-agent"};
  ASSERT_TRUE(run_plan(targets, std::nullopt, throwing, scripted(updated)));
  EXPECT_EQ(updated.size(), 2u);
  // The same six events as for two targets with a working sink, so no throw cost an event.
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace orvex::engine
