/*
 * Drives the update service in process, by calling its methods directly. A scripted step takes the
 * place of the real download and install; run_update answers with either a refusal status or a
 * progress stream, which the tests drain up to its final item and compare in order, text and exit
 * code. Plans run on threads of their own, so tests hold steps back with promises or condition
 * variables where the timing matters, and read results only after the stream or a future says they
 * are there. The status tests check which fields reach the wire under which settings.
 */
#include "grpc/grpc_edge_updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "catalogue/catalogue.hpp"
#include "engine/progress.hpp"
#include "engine/records/release_record.hpp"
#include "support/testing.hpp"
#include "grpc/run_log.hpp"

namespace orvex::grpc {
namespace {

using orvex_edge_updater::RunUpdateProgress;
using orvex_edge_updater::RunUpdateRequest;

// The defaults give a request that passes the token check and whose empty base URL counts as none,
// so a test spells out only what it varies.
RunUpdateRequest request(std::string binary, std::string token = "PROCEED", std::string base_url = "") {
  RunUpdateRequest r;
  r.set_binary(std::move(binary));
  r.set_confirm_token(std::move(token));
  r.set_base_url(std::move(base_url));
  return r;
}

// Long enough for any plan here; a hung plan fails the test instead of
// stalling the run.
constexpr std::chrono::seconds WAIT_LIMIT{60};

// Reads a progress stream to its end, waiting for the update's thread.
std::vector<RunUpdateProgress> drain(ProgressReceiver& stream) {
  std::mutex mutex;
  std::condition_variable woken;
  bool wake = false;
  // The callback sets a flag under the mutex instead of only notifying: a wake-up that comes
  // between an empty poll and the wait leaves `wake` true, and the wait returns at once. With the
  // notification alone it would be lost and the loop could sleep until the limit.
  stream.set_wake_up([&] {
    std::lock_guard lock(mutex);
    wake = true;
    woken.notify_one();
  });
  std::vector<RunUpdateProgress> items;
  for (;;) {
    RunUpdateProgress item;
    // Polling goes on for as long as items come, and only a poll that finds nothing leads to the
    // wait. One wake-up may therefore stand for several items.
    const auto poll = stream.poll(item);
    if (poll == ProgressReceiver::Poll::ended) return items;
    if (poll == ProgressReceiver::Poll::item) {
      items.push_back(std::move(item));
      continue;
    }
    std::unique_lock lock(mutex);
    // The limit applies to each wait, not to the whole stream. On a timeout the test is marked as
    // failed and the items read so far are returned.
    if (!woken.wait_for(lock, WAIT_LIMIT, [&] { return wake; })) {
      ADD_FAILURE() << "the stream did not end within " << WAIT_LIMIT.count() << " s";
      return items;
    }
    // Cleared under the lock and before the next poll, so a wake-up from here on sets it again and
    // its item is not missed.
    wake = false;
  }
}

// ADD_FAILURE does not stop the test; it is there to print the reason for the refusal. For a
// refused request std::get then throws, which ends the test before it can use a stream that does
// not exist.
ProgressReceiver accepted(Answer<ProgressReceiver> answer) {
  if (auto* status = std::get_if<GrpcStatus>(&answer)) ADD_FAILURE() << "refused: " << status->message;
  return std::move(std::get<ProgressReceiver>(answer));
}

// A stand-in for the pipeline: two phase events per binary, then success,
// or a failure for the binary named `fail_at`.
engine::UpdateStep scripted_step(std::string fail_at = "") {
  // `fail_at` is captured by copy because the step outlives this call. The download event is sent
  // before the failure check, so a failing binary leaves one event and one log line but no "done".
  return [fail_at](std::string_view binary, const std::optional<std::string>&, const engine::ProgressSink& sink) -> Expected<void> {
    const std::string name(binary);
    sink("download " + name, engine::phase_event(binary, "download", "Downloading " + name));
    if (name == fail_at) return Error("connection refused").with_context("download " + name);
    sink("done " + name, engine::phase_event(binary, "done_target", "Done " + name));
    return {};
  };
}

TEST(GetHealth, AlwaysOk) {
  GrpcEdgeUpdater service{engine::UpdateStep()};
  const auto answer = service.get_health({});
  const auto& health = std::get<0>(answer);
  EXPECT_TRUE(health.ok());
  EXPECT_EQ(health.service(), "orvex-edge-updater gRPC");
  EXPECT_EQ(health.version(), VERSION);
}

TEST(RunUpdate, RefusalsBeforeAnyWork) {
  std::atomic<int> steps_run{0};
  GrpcEdgeUpdater service([&](std::string_view, const std::optional<std::string>&, const engine::ProgressSink&) {
    ++steps_run;
    return Expected<void>();
  });
  // The token must match exactly: neither case nor surrounding spaces are forgiven, and it is
  // checked before the binary names. An ideographic space (U+3000) counts as blank like an
  // ordinary one, while " , ," is not blank but holds no name, and so gets a different message.
  const std::pair<RunUpdateRequest, std::string> cases[] = {
      {request("all", "proceed"), "Confirm token required: PROCEED"},
      {request("all", " PROCEED"), "Confirm token required: PROCEED"},
      {request("all", "PROCEED "), "Confirm token required: PROCEED"},
      {request("all", ""), "Confirm token required: PROCEED"},
      {request("no-such-binary", "nope"), "Confirm token required: PROCEED"},  // token first
      {request(""), "binary is required (one name, comma-separated names, or `all`)"},
      {request(" \u3000 "), "binary is required (one name, comma-separated names, or `all`)"},
      {request(" , ,"), "No binaries to update: use --all or --binary <name>"},
      {request("fleet-agent,nope"),
       "Unsupported binary 'nope'. Allowed: fleet-agent, orvex-lookup, orvex-guide-server, chart-server, "
       "chart-warmer, path-planner"},
  };
  for (const auto& [req, message] : cases) {
    auto answer = service.run_update(req);
    ASSERT_TRUE(std::holds_alternative<GrpcStatus>(answer)) << message;
    EXPECT_EQ(std::get<GrpcStatus>(answer).code, StatusCode::invalid_argument);
    EXPECT_EQ(std::get<GrpcStatus>(answer).message, message);
  }
  EXPECT_EQ(steps_run, 0);
}

TEST(RunUpdate, SuccessfulStreamInOrderWithLogOfTextLines) {
  GrpcEdgeUpdater service(scripted_step());
  auto stream = accepted(service.run_update(request("orvex-lookup,chart-server")));
  const auto items = drain(stream);

  // Opening notice, plan, then start, download and done for each of two binaries, then all_done
  // and the final result: 10 items. The first binary has indexes 2 to 4, the second 5 to 7,
  // all_done 8 and the final result 9.
  ASSERT_EQ(items.size(), 1u + 1 + 2 * 3 + 1 + 1);
  EXPECT_EQ(items.front().kind(), 1);
  EXPECT_EQ(items.front().message(), "Starting edge update\u2026");
  EXPECT_EQ(items[1].phase(), "plan");
  EXPECT_EQ(items[1].steps(), 2);
  EXPECT_EQ(items[2].phase(), "start");
  EXPECT_EQ(items[2].binary(), "orvex-lookup");
  EXPECT_EQ(items[2].step(), 1);
  EXPECT_EQ(items[5].binary(), "chart-server");
  EXPECT_EQ(items[8].phase(), "all_done");
  // Kind 1 opens the stream, 2 marks the progress between and 3 the final result. The bound `i +
  // 1` leaves out the last item.
  for (std::size_t i = 1; i + 1 < items.size(); ++i) EXPECT_EQ(items[i].kind(), 2);

  const auto& final = items.back();
  // The opening notice is an item of the stream only: the log compared below begins with the
  // plan's line.
  EXPECT_EQ(final.kind(), 3);
  EXPECT_TRUE(final.success());
  EXPECT_EQ(final.exit_code(), 0);
  EXPECT_EQ(final.message(), "orvex-edge-updater finished successfully");
  // The log holds the sink's text lines, not the events' `line` fields.
  EXPECT_EQ(final.log(),
            "Planned 2 binary update(s)\n"
            "orvex-edge-updater: [1/2] updating 'orvex-lookup' \u2026\n"
            "download orvex-lookup\ndone orvex-lookup\n"
            "orvex-edge-updater: [2/2] updating 'chart-server' \u2026\n"
            "download chart-server\ndone chart-server\n"
            "All 2 targets finished successfully\n");
}

TEST(RunUpdate, FailureAtSecondTargetEndsWithOneLineError) {
  GrpcEdgeUpdater service(scripted_step("chart-server"));
  auto stream = accepted(service.run_update(request("orvex-lookup,chart-server")));
  const auto items = drain(stream);
  const auto& final = items.back();
  EXPECT_EQ(final.kind(), 3);
  EXPECT_FALSE(final.success());
  EXPECT_EQ(final.exit_code(), 1);
  EXPECT_EQ(final.message(), "download chart-server: connection refused");
  for (const auto& item : items) EXPECT_NE(item.phase(), "all_done");
  // The failing binary's download event comes right before the final item, so a failed step adds
  // no progress event of its own; the error shows only in the final result.
  EXPECT_EQ(items[items.size() - 2].phase(), "download");
}

TEST(RunUpdate, PlanThatThrowsEndsWithExitCodeMinusOne) {
  GrpcEdgeUpdater service([](std::string_view binary, const std::optional<std::string>&,
                             const engine::ProgressSink& sink) -> Expected<void> {
    sink("about to fail", engine::phase_event(binary, "download", "d"));
    throw std::runtime_error("disk on fire");
  });
  auto stream = accepted(service.run_update(request("path-planner")));
  const auto items = drain(stream);
  ASSERT_EQ(items.size(), 5u);  // notice, plan, start, download, final
  const auto& final = items.back();
  EXPECT_EQ(final.kind(), 3);
  EXPECT_FALSE(final.success());
  EXPECT_EQ(final.exit_code(), -1);
  EXPECT_EQ(final.message(), "blocking task join: the update worker failed: disk on fire");
  // The step had already passed "about to fail" to the sink, yet the log is empty: a plan that
  // throws ends without one, unlike a step that returns an error. The events streamed before the
  // throw are still delivered.
  EXPECT_EQ(final.log(), "");
}

TEST(RunUpdate, BaseUrlBlankIsAbsentOtherwiseUntrimmed) {
  // Blank covers Unicode spaces too, here a no-break space and a line separator. A URL with other
  // characters reaches the step with its outer spaces intact.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\u00a0\u2028", std::nullopt},
      {" https://h/Orvex/ ", " https://h/Orvex/ "},
  };
  for (const auto& [given, expected] : cases) {
    // The starting value tells a step that never ran from one that was given no base URL.
    std::optional<std::string> seen = "not called";
    GrpcEdgeUpdater service([&](std::string_view, const std::optional<std::string>& base_url,
                                const engine::ProgressSink&) {
      seen = base_url;
      return Expected<void>();
    });
    auto stream = accepted(service.run_update(request("chart-warmer", "PROCEED", given)));
    // Draining waits for the plan to end, so the step has set `seen` before it is compared and
    // before this round's locals go away.
    drain(stream);
    EXPECT_EQ(seen, expected) << '"' << given << '"';
  }
}

TEST(RunUpdate, PlanRunsToItsEndWhenTheClientLeaves) {
  std::promise<void> released;
  auto release = released.get_future().share();
  std::promise<std::vector<std::string>> finished;
  auto updated = std::make_shared<std::vector<std::string>>();
  // The step waits for `release`, which is set only after the stream is gone. Both binaries are
  // therefore updated with nobody receiving, and the sink call must not stop the plan.
  GrpcEdgeUpdater service([&, release, updated](std::string_view binary, const std::optional<std::string>&,
                                                const engine::ProgressSink& sink) -> Expected<void> {
    release.wait();
    sink("phase", engine::phase_event(binary, "install", "i"));
    updated->emplace_back(binary);
    // The size is 2 only once, after the second binary; a promise can be fulfilled only a single
    // time.
    if (updated->size() == 2) finished.set_value(*updated);
    return {};
  });
  {
    auto stream = accepted(service.run_update(request("chart-server,chart-warmer")));
    RunUpdateProgress first;
    // Polled without waiting: the notice must already be queued when run_update returns, even
    // though the step is still held back.
    ASSERT_EQ(stream.poll(first), ProgressReceiver::Poll::item);
    EXPECT_EQ(first.kind(), 1);
  }  // the receiving end is dropped here
  released.set_value();
  EXPECT_EQ(finished.get_future().get(), (std::vector<std::string>{"chart-server", "chart-warmer"}));
}

TEST(RunUpdate, LongLogIsCappedInTheFinalResult) {
  GrpcEdgeUpdater service([](std::string_view binary, const std::optional<std::string>&,
                             const engine::ProgressSink& sink) -> Expected<void> {
    // Each line is 999 characters and a newline, so the step alone logs 200 * 1000 = 200000 bytes,
    // meant to run past the limit.
    for (int i = 0; i < 200; ++i) sink(std::string(999, 'x'), engine::phase_event(binary, "download", "d"));
    return {};
  });
  auto stream = accepted(service.run_update(request("path-planner")));
  const auto items = drain(stream);
  const std::string& log = items.back().log();
  // The marker is 17 bytes long: a newline, three bytes for the ellipsis in UTF-8, 12 for "
  // (truncated)" and a newline. It comes on top of the limit and is not counted within it.
  EXPECT_EQ(log.size(), RUN_LOG_LIMIT + 17);
  EXPECT_EQ(log.substr(RUN_LOG_LIMIT), "\n\u2026 (truncated)\n");
}

TEST(RunUpdate, ConcurrentCallsRunConcurrentPlans) {
  // Each plan waits until both have started: only concurrent plans finish.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  GrpcEdgeUpdater service([&](std::string_view, const std::optional<std::string>&,
                              const engine::ProgressSink&) -> Expected<void> {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    // The wait gives up the mutex, which lets the other plan in to raise the count; the later one
    // finds 2 and passes at once. If plans ran one after another, the first would time out and end
    // with an error.
    if (!changed.wait_for(lock, WAIT_LIMIT, [&] { return started == 2; })) {
      return Error("the other plan did not start within the limit");
    }
    return {};
  });
  // Both plans are started before either stream is drained, since draining the first would wait
  // for a second plan not yet requested. They name the same binary, which is no reason for refusal
  // here.
  auto first = accepted(service.run_update(request("chart-server")));
  auto second = accepted(service.run_update(request("chart-server")));
  EXPECT_TRUE(drain(first).back().success());
  EXPECT_TRUE(drain(second).back().success());
}

// The audit record of a plan names the caller the transport saw, the
// targets, the base URL without credentials, the outcome and the run's log.
TEST(RunUpdateAudit, RecordsCallerTargetsOutcomeAndLog) {
  std::promise<engine::PlanRecord> recorded;
  GrpcEdgeUpdaterOptions options;
  options.audit = [&recorded](const engine::PlanRecord& record) { recorded.set_value(record); };
  GrpcEdgeUpdater service{scripted_step("path-planner"), options};
  engine::Caller caller;
  caller.peer_address = "[::1]:40000";
  caller.certificate_subject = "CN=hmi-1";
  caller.token = true;
  auto stream = accepted(service.run_update(
      request("path-planner,chart-server", "PROCEED", "https://u:p@firmware.example/Orvex/"), caller));
  const auto items = drain(stream);
  // The future waits for the audit call, so the test does not depend on whether that comes before
  // or after the end of the stream.
  const engine::PlanRecord record = recorded.get_future().get();
  EXPECT_EQ(engine::caller_text(record.caller), "[::1]:40000, certificate CN=hmi-1, token");
  // The step fails at path-planner, so chart-server is never reached, yet the record lists both:
  // targets are what was planned, not what was done.
  EXPECT_EQ(record.targets, (std::vector<std::string>{"path-planner", "chart-server"}));
  EXPECT_EQ(engine::base_url_without_credentials(record.base_url), "https://firmware.example/Orvex/");
  EXPECT_FALSE(record.succeeded);
  EXPECT_EQ(record.result_message, items.back().message());
  EXPECT_EQ(record.log, items.back().log());
  EXPECT_NE(record.log.find("download path-planner"), std::string::npos);
}

TEST(GetStatus, EveryCatalogueBinaryOnTheWire) {
  // Without a settings function the service has nothing to report from and answers unimplemented,
  // not an empty list.
  GrpcEdgeUpdater without_settings{engine::UpdateStep()};
  const auto refused = without_settings.get_status({});
  ASSERT_TRUE(std::holds_alternative<GrpcStatus>(refused));
  EXPECT_EQ(std::get<GrpcStatus>(refused).code, StatusCode::unimplemented);

  GrpcEdgeUpdaterOptions options;
  options.settings = [] {
    engine::UpdateSettings settings;
    // Directories that do not exist make each binary read as not installed, whatever the machine
    // running the test holds.
    settings.bin_dir = "/nonexistent/bin";
    settings.state_dir = "/nonexistent/state";
    return Expected<engine::UpdateSettings>(settings);
  };
  // The query reports pid 7 for any unit it is asked about, so a pid of 0 below shows that an
  // entry without a unit name gets no unit state.
  options.unit_query = [](std::string_view) { return std::optional<engine::UnitState>({"active", "running", 7}); };
  GrpcEdgeUpdater service{engine::UpdateStep(), options};
  const auto answer = service.get_status({});
  ASSERT_TRUE(std::holds_alternative<orvex_edge_updater::GetStatusResponse>(answer));
  const auto& response = std::get<orvex_edge_updater::GetStatusResponse>(answer);
  ASSERT_EQ(response.binaries_size(), static_cast<int>(catalogue::ALLOWED_BINARIES.size()));
  for (int i = 0; i < response.binaries_size(); ++i) {
    const auto& binary = response.binaries(i);
    const auto& entry = catalogue::ALLOWED_BINARIES[static_cast<std::size_t>(i)];
    EXPECT_EQ(binary.name(), entry.binary);
    EXPECT_EQ(binary.unit(), entry.unit);
    EXPECT_FALSE(binary.installed());
    EXPECT_EQ(binary.unit_main_pid(), entry.unit.empty() ? 0u : 7u);
  }

  // The failing settings do not keep the service from being built; the error comes out when the
  // status is asked for, as an internal status carrying its text.
  options.settings = [] { return Expected<engine::UpdateSettings>(Error("bad setting")); };
  GrpcEdgeUpdater broken{engine::UpdateStep(), options};
  const auto failed = broken.get_status({});
  ASSERT_TRUE(std::holds_alternative<GrpcStatus>(failed));
  EXPECT_EQ(std::get<GrpcStatus>(failed).code, StatusCode::internal);
  EXPECT_EQ(std::get<GrpcStatus>(failed).message, "bad setting");
}

// The last update's fetch is on the wire only with firmware deltas on.
TEST(GetStatus, LastFetchedOnlyWithDeltasOn) {
  engine::BinaryStatus status;
  status.name = "path-planner";
  status.last_fetched = engine::FetchedFirmware{.patch = true, .bytes = 48213};
  const auto off = status_response({status});
  EXPECT_EQ(off.binaries(0).last_fetched(), "");
  EXPECT_EQ(off.binaries(0).last_fetched_bytes(), 0u);
  engine::BinaryStatus never_fetched;
  never_fetched.name = "path-planner";
  // Getters read an absent field as its default, so comparing the bytes is the stronger check:
  // with the flag off, a recorded fetch adds nothing to the answer.
  EXPECT_EQ(off.SerializeAsString(), status_response({never_fetched}).SerializeAsString());
  const auto on = status_response({status}, true);
  EXPECT_EQ(on.binaries(0).last_fetched(), "patch");
  EXPECT_EQ(on.binaries(0).last_fetched_bytes(), 48213u);
}

// What the last release check saw is on the wire only with the release
// index on; with it off the answer's bytes are what they always were.
TEST(GetStatus, ReleaseCheckOnlyWithTheReleaseIndexOn) {
  orvex::testing::TempDir dir;
  // In order: when the check ran, the release sequence, when the release expires, then each
  // binary's digest and outcome. The assertions on `on` read the same values back.
  const engine::ReleaseCheck check{1'800'000'100, 7, 1'800'604'800,
                                   {{"chart-server", {std::string(64, 'b'), "held_back"}}}};
  ASSERT_TRUE(engine::write_release_check(engine::StateStore(dir / "state"), check));
  // Both calls read the same state directory, where the check is already stored, so only the
  // `firmware_release` flag can make their answers differ.
  const auto answer_with = [&dir](bool release) {
    GrpcEdgeUpdaterOptions options;
    options.settings = [&dir, release] {
      engine::UpdateSettings settings;
      settings.bin_dir = dir / "bin";
      settings.state_dir = dir / "state";
      settings.firmware_release = release;
      return Expected<engine::UpdateSettings>(settings);
    };
    // No unit state is returned, so no pid or activity gets into the answer, which is compared
    // with entries that hold only a name and a unit.
    options.unit_query = [](std::string_view) { return std::optional<engine::UnitState>(); };
    GrpcEdgeUpdater service{engine::UpdateStep(), options};
    return std::get<orvex_edge_updater::GetStatusResponse>(service.get_status({}));
  };
  const auto off = answer_with(false);
  EXPECT_FALSE(off.has_release_sequence());
  engine::BinaryStatus none;
  std::vector<engine::BinaryStatus> plain;
  // The expected answer follows the catalogue's order, as the service does; another order would
  // change the serialized bytes.
  for (const auto& entry : catalogue::ALLOWED_BINARIES) {
    plain.push_back(none);
    plain.back().name = std::string(entry.binary);
    plain.back().unit = std::string(entry.unit);
  }
  EXPECT_EQ(off.SerializeAsString(), status_response(plain).SerializeAsString());

  const auto on = answer_with(true);
  EXPECT_EQ(on.release_sequence(), 7u);
  EXPECT_EQ(on.release_expires_unix(), 1'800'604'800);
  EXPECT_EQ(on.release_checked_unix(), 1'800'000'100);
  // The index relies on the catalogue's order, so the name is asserted before the release fields
  // are read.
  const auto& chart = on.binaries(3);
  ASSERT_EQ(chart.name(), "chart-server");
  EXPECT_EQ(chart.release_outcome(), "held_back");
  EXPECT_EQ(chart.release_sha256(), std::string(64, 'b'));
  // The stored check names only chart-server; for the other binary looked at here the field is
  // absent, not an empty string.
  EXPECT_FALSE(on.binaries(0).has_release_outcome());
}

TEST(RunUpdate, PlansBeyondTheCapAreRefusedUntilOneEnds) {
  std::promise<void> released;
  auto release = released.get_future().share();
  GrpcEdgeUpdater service(
      [release](std::string_view, const std::optional<std::string>&, const engine::ProgressSink&) -> Expected<void> {
        release.wait();
        return {};
      },
      GrpcEdgeUpdaterOptions{.max_updates = 2});
  // Both steps wait for `release`, so the two places are surely taken when the third request
  // arrives. No stream is drained before that, as it would not end.
  auto first = accepted(service.run_update(request("chart-server")));
  auto second = accepted(service.run_update(request("path-planner")));
  const auto refused = service.run_update(request("chart-warmer"));
  ASSERT_TRUE(std::holds_alternative<GrpcStatus>(refused));
  EXPECT_EQ(std::get<GrpcStatus>(refused).code, StatusCode::resource_exhausted);
  EXPECT_EQ(std::get<GrpcStatus>(refused).message, "too many updates in progress");
  // A wrong request is still told what is wrong.
  const auto wrong = service.run_update(request("chart-server", "nope"));
  EXPECT_EQ(std::get<GrpcStatus>(wrong).code, StatusCode::invalid_argument);

  // Both plans hold copies of one shared future, so this single call frees them together.
  released.set_value();
  EXPECT_TRUE(drain(first).back().success());
  EXPECT_TRUE(drain(second).back().success());
  // The places are free once the final results are out.
  auto third = accepted(service.run_update(request("chart-warmer")));
  EXPECT_TRUE(drain(third).back().success());
}

}  // namespace
}  // namespace orvex::grpc
