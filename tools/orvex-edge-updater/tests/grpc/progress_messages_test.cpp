// The RunUpdate stream's messages: how engine events map, and the exact
// bytes each kind of message puts on the wire (defaults are not written,
// fields come in field-number order, a negative int32 takes ten bytes).
#include "grpc/progress_messages.hpp"

#include <gtest/gtest.h>

#include "grpc/run_log.hpp"

namespace orvex::grpc {
namespace {

using namespace std::string_literals;
using engine::ProgressEvent;

struct Expect {
  int step, steps;
  std::string binary, phase, message, line;
};

TEST(MapJsonToProgress, EngineEvents) {
  const std::vector<std::string> two = {"orvex-lookup", "fleet-agent"};
  // The plan's step count comes from the number of targets, here 2, and its binary stays empty.
  // Phase events carry no counters, so both stay 0. INT_MIN is written as a subtraction because
  // 2147483648 does not fit an int.
  const std::pair<ProgressEvent, Expect> cases[] = {
      {engine::plan_event(two, "Planned 2 binary update(s)"),
       {0, 2, "", "plan", "Planned 2 binary update(s)", "[plan] Planned 2 binary update(s)"}},
      {engine::step_event(1, 2, "orvex-lookup", "go"), {1, 2, "orvex-lookup", "start", "go", "[step] go"}},
      {engine::phase_event("chart-server", "download", "m"), {0, 0, "chart-server", "download", "m", "[phase] m"}},
      {engine::all_done_event("All 2 targets finished successfully"),
       {0, 0, "", "all_done", "All 2 targets finished successfully", "[phase] All 2 targets finished successfully"}},
      // Counters keep their low 32 bits, read as a signed number.
      {engine::step_event(4294967297u, 2147483648u, "b", "x"),
       {1, -2147483647 - 1, "b", "start", "x", "[step] x"}},
      {engine::step_event(7, UINT64_MAX, "b", "x"), {7, -1, "b", "start", "x", "[step] x"}},
  };
  for (const auto& [event, want] : cases) {
    // Typed events always have a type, so the mapper returns a message directly and there is no
    // empty result to check.
    const auto got = map_json_to_progress(event);
    EXPECT_EQ(got.kind(), 2) << want.line;
    EXPECT_EQ(got.step(), want.step) << want.line;
    EXPECT_EQ(got.steps(), want.steps) << want.line;
    EXPECT_EQ(got.binary(), want.binary) << want.line;
    EXPECT_EQ(got.phase(), want.phase) << want.line;
    EXPECT_EQ(got.message(), want.message) << want.line;
    EXPECT_EQ(got.line(), want.line) << want.line;
    EXPECT_FALSE(got.success());
    EXPECT_EQ(got.exit_code(), 0);
    EXPECT_EQ(got.log(), "");
  }
}

TEST(MapJsonToProgress, InvalidUtf8BecomesReplacementCharacter) {
  // Both fields are checked because the line repeats the message text, and an invalid byte left in
  // either would break the UTF-8 rule for protobuf strings.
  const auto got = map_json_to_progress(engine::phase_event("chart-server", "stage", "bad \xff byte"));
  EXPECT_EQ(got.message(), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(got.line(), "[phase] bad \xef\xbf\xbd byte");
}

TEST(StreamMessages, WireBytes) {
  const struct {
    const char* name;
    orvex_edge_updater::RunUpdateProgress message;
    std::string bytes;
  } cases[] = {
      {"start notice", start_notice(), "\x08\x01\x32\x17Starting edge update\xe2\x80\xa6"s},
      {"all-done event carries only what is set", map_json_to_progress(engine::all_done_event("m")),
       "\x08\x02\x2a\x08" "all_done" "\x32\x01m\x3a\x09[phase] m"s},
      {"success", final_result({}, "a\n"),
       "\x08\x03\x32\x28orvex-edge-updater finished successfully\x40\x01\x52\x02" "a\n"s},
      {"failure", final_result(Error("refused").with_context("HTTP GET x"), ""),
       "\x08\x03\x32\x13HTTP GET x: refused\x48\x01"s},
      {"unfinished: exit code -1 takes ten bytes", unfinished_result("boom"),
       "\x08\x03\x32\x18" "blocking task join: boom" "\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.SerializeAsString(), c.bytes) << c.name;
}

// With firmware deltas on, events and the final result say what was
// fetched; without, not a byte changes (the cases above).
TEST(StreamMessages, WhatWasFetchedWhenReported) {
  engine::ProgressEvent done = engine::phase_event("p", "done_target", "m");
  done.fetched = engine::FetchedFirmware{.patch = true, .bytes = 300};
  // Field 11 holds the kind of download and field 12 the size: 300 is the varint ac 02, which is
  // 44 plus 2 times 128.
  EXPECT_EQ(map_json_to_progress(done).SerializeAsString(),
            "\x08\x02\x22\x01p\x2a\x0b" "done_target" "\x32\x01m\x3a\x09[phase] m\x5a\x05patch\x60\xac\x02"s);
  engine::FetchTally tally;
  // The tally collects what the events report, and the final result turns it into one text with
  // the binary, the kind and the size. Without the third argument these fields stay unset.
  tally.note(done);
  const auto final = final_result({}, "", tally);
  EXPECT_EQ(final.fetched(), "p: patch, 300 bytes");
  EXPECT_EQ(final.fetched_bytes(), 300u);
}

TEST(StreamMessages, FinalResultCapsTheLog) {
  // One byte over the limit is enough to show that final_result applies the cap itself, so callers
  // can pass the whole log.
  const auto final = final_result({}, std::string(RUN_LOG_LIMIT + 1, 'a'));
  EXPECT_EQ(final.log(), std::string(RUN_LOG_LIMIT, 'a') + "\n\u2026 (truncated)\n");
}

TEST(RunLogCap, LimitAndCharacterBoundaries) {
  const std::string marker = "\n\u2026 (truncated)\n";
  // Makes sure that the compiler stored the ellipsis as three UTF-8 bytes; otherwise the
  // comparisons below would test another marker.
  ASSERT_EQ(marker.size(), 17u);
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  };
  const std::string exact(RUN_LOG_LIMIT, 'a');
  const std::string euro = "\u20ac";  // three bytes
  // With two bytes of room left, the cut falls after the second byte of the euro sign, and the
  // result goes back to RUN_LOG_LIMIT - 2 letters. With three bytes of room the sign fits exactly
  // and only the "z" is dropped.
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly the limit", exact, exact},
      {"one byte over", exact + "b", exact + marker},
      // A three-byte character across the limit is left out whole.
      {"cut inside a character", std::string(RUN_LOG_LIMIT - 1, 'a') + euro, std::string(RUN_LOG_LIMIT - 1, 'a') + marker},
      {"cut after its second byte", std::string(RUN_LOG_LIMIT - 2, 'a') + euro + "z",
       std::string(RUN_LOG_LIMIT - 2, 'a') + marker},
      {"character ends at the limit", std::string(RUN_LOG_LIMIT - 3, 'a') + euro + "z",
       std::string(RUN_LOG_LIMIT - 3, 'a') + euro + marker},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_run_log(c.log), c.want) << c.name;
}

TEST(StreamMessages, FinalResultLogIsUtf8WhateverTheLinesHeld) {
  // Log lines can hold arbitrary bytes, so the final result cleans the log as the mapper cleans
  // event texts. The line feeds around the bad byte are kept.
  const auto final = final_result({}, "first\nbad \xff byte\n");
  EXPECT_EQ(final.log(), "first\nbad \ufffd byte\n");
}

}  // namespace
}  // namespace orvex::grpc
