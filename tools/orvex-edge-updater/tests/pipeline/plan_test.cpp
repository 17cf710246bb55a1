/*
 * Checks how a list of update targets is run in order, what is reported along the way, and how the
 * run is summed up in a record. No test here downloads anything: `scripted` supplies the update
 * step, which notes the arguments it was given, reports one phase and fails on request, while
 * `Recorder` collects what reaches the sink. The plan tests compare exact lines and JSON text, so
 * wording, key order and event count are all part of what is held fixed. The audited tests wrap
 * the same step and compare the record handed to `send` with what the sink saw.
 */
#include "engine/pipeline/plan.hpp"

#include "engine/phases.hpp"
#include "engine/pipeline/plan_run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace orvex::engine {
namespace {

// Records every sink call as "line | event text".
struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> events;
  // The sink holds a pointer to this recorder, so the recorder must stay in place and outlive the
  // run. Each call appends to both vectors, so equal indexes belong to the same report.
  ProgressSink sink() {
    return [this](std::string_view line, ProgressEvent event) {
      lines.emplace_back(line);
      events.push_back(event_text(event));
    };
  }
};

// A stand-in pipeline: emits one phase per target and fails for `failing`.
UpdateStep scripted(std::vector<std::string>& calls, const std::string& failing = "") {
  // `failing` is copied because the default argument is a temporary that is gone once the call
  // expression ends; `calls` is held by reference and must outlive the step.
  return [&calls, failing](std::string_view binary, const std::optional<std::string>& base_url,
                           const ProgressSink& progress) -> Expected<void> {
    // A missing URL is written as `<absent>`, so a test can tell it from a URL that was passed but
    // is empty.
    calls.push_back(std::string(binary) + "@" + base_url.value_or("<absent>"));
    // Reported before the failure check, so a failing target still leaves its download line.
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
  // Comparing the whole vector also proves the absence of a closing event: a fourth entry would
  // fail the test.
  const std::vector<std::string> expected = {
      R"j({"message":"Planned 1 binary update(s)","steps":1,"targets":["chart-warmer"],"ty":"plan"})j",
      "{\"binary\":\"chart-warmer\",\"message\":\"orvex-edge-updater: [1/1] updating 'chart-warmer' \u2026\","
      "\"phase\":\"start\",\"step\":1,\"steps\":1,\"ty\":\"step\"}",
      R"j({"binary":"chart-warmer","message":"Downloading chart-warmer","phase":"download","ty":"phase"})j",
  };
  EXPECT_EQ(rec.events, expected);
  EXPECT_EQ(rec.lines[0], "Planned 1 binary update(s)");
  EXPECT_EQ(rec.lines[1], "orvex-edge-updater: [1/1] updating 'chart-warmer' \u2026");
  EXPECT_EQ(rec.lines[2], "line for chart-warmer");
}

TEST(Plan, FailureAtSecondOfThreeStopsAndReturnsThatError) {
  Recorder rec;
  std::vector<std::string> calls;
  const std::vector<std::string> targets = {"orvex-lookup", "chart-server", "fleet-agent"};
  const auto result = run_plan(targets, std::nullopt, rec.sink(), scripted(calls, "chart-server"));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "HTTP GET https://x/chart-server: connection refused");
  // The third target is missing from the calls: the step is not run again after the first failure.
  EXPECT_EQ(calls, (std::vector<std::string>{"orvex-lookup@<absent>", "chart-server@<absent>"}));
  const std::vector<std::string> lines = {
      "Planned 3 binary update(s)",
      "orvex-edge-updater: [1/3] updating 'orvex-lookup' \u2026",
      "line for orvex-lookup",
      "orvex-edge-updater: [2/3] updating 'chart-server' \u2026",
      "line for chart-server",
  };
  // One plan line plus two for each of the two targets started makes five; the failure itself adds
  // no line, as it travels only in the result.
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
  // One plan event, a start and a download for each of two targets, and the closing event: 1 + 2 *
  // 2 + 1 = 6.
  EXPECT_EQ(rec.events.size(), 6u);
}

TEST(Plan, EmptyListEmitsOnlyThePlan) {
  Recorder rec;
  std::vector<std::string> calls;
  // An empty list counts as success, not as an error.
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
    // Counted before the throw, so the total includes the calls that failed.
    ++calls;
    throw std::runtime_error("sink broke");
  };
  std::vector<std::string> updated;
  const std::vector<std::string> targets = {"orvex-lookup", "fleet-agent"};
  ASSERT_TRUE(run_plan(targets, std::nullopt, throwing, scripted(updated)));
  EXPECT_EQ(updated.size(), 2u);
  // The same six events as for two targets with a sink that works.
  EXPECT_EQ(calls, 6);
}

// Both modes run a plan the same way: every event reaches their sink, and
// the record holds the run's lines, what was fetched and the outcome.
TEST(AuditedPlan, RecordsWhatTheRunReportedWhetherItSucceededOrFailed) {
  struct Case {
    const char* name;
    std::string failing;
    std::optional<std::string> base_url;
    bool succeeded;
    std::string result_message;
    // With no URL from the plan the record shows the configured one; a URL given by the plan takes
    // its place.
    std::string record_base_url;
    std::string fetched;
    std::uint64_t fetched_bytes;
  };
  // Each finished target adds 210 bytes: two give 420. In the failing case only chart-server
  // finishes, so the record still holds its 210.
  const Case cases[] = {
      {"success, configured base URL", "", std::nullopt, true, "orvex-edge-updater finished successfully",
       "https://configured.example/Orvex/", "chart-server: patch, 210 bytes; path-planner: patch, 210 bytes", 420},
      {"failure, the plan's own base URL", "path-planner", std::string("https://own.example/Orvex/"), false,
       "HTTP GET https://x/path-planner: connection refused", "https://own.example/Orvex/",
       "chart-server: patch, 210 bytes", 210},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    const UpdateStep step = [&](std::string_view binary, const std::optional<std::string>& base_url,
                                const ProgressSink& progress) {
      auto done = scripted(calls, c.failing)(binary, base_url, progress);
      // Only a successful target reports what it fetched, and this event is the only place the
      // step states it.
      if (done) emit_phase(progress, binary, PipelinePhase::done_target, {binary}, FetchedFirmware{true, 210});
      return done;
    };
    Recorder rec;
    std::vector<PlanRecord> records;
    PlanAudit audit{.caller = {}, .configured_base_url = "https://configured.example/Orvex/",
                    .send = [&records](const PlanRecord& record) { records.push_back(record); }};
    audit.caller.command_line = true;
    const std::vector<std::string> targets = {"chart-server", "path-planner"};
    const PlanRun run = run_audited_plan(targets, c.base_url, rec.sink(), step, audit);

    EXPECT_EQ(run.result.has_value(), c.succeeded) << c.name;
    std::string lines;
    for (const auto& line : rec.lines) lines += line + "\n";
    EXPECT_EQ(run.log, lines) << c.name;
    // Exactly one record per run, also after a failure; it must exist before `records[0]` is read.
    ASSERT_EQ(records.size(), 1u) << c.name;
    const PlanRecord& record = records[0];
    EXPECT_TRUE(record.caller.command_line) << c.name;
    EXPECT_EQ(record.targets, targets) << c.name;
    EXPECT_EQ(record.base_url, c.record_base_url) << c.name;
    EXPECT_EQ(record.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(record.result_message, c.result_message) << c.name;
    EXPECT_EQ(record.log, run.log) << c.name;
    EXPECT_EQ(record.fetched, c.fetched) << c.name;
    EXPECT_EQ(record.fetched_bytes, c.fetched_bytes) << c.name;
  }
}

TEST(AuditedPlan, NowhereToSendLeavesNoRecordAndStillRunsThePlan) {
  std::vector<std::string> calls;
  Recorder rec;
  const std::vector<std::string> targets = {"chart-warmer"};
  // This audit is given no `send`, so the run has nowhere to deliver a record.
  const PlanRun run = run_audited_plan(targets, std::nullopt, rec.sink(), scripted(calls), PlanAudit{});
  EXPECT_TRUE(run.result);
  EXPECT_EQ(calls.size(), 1u);
  // Plan, start and download lines; a single target gets no closing line.
  EXPECT_EQ(rec.lines.size(), 3u);
}

}  // namespace
}  // namespace orvex::engine
