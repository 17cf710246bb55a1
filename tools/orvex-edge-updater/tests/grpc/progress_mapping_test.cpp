/*
 * Checks how a JSON engine event becomes a RunUpdateProgress message and how the text log of a run
 * is built and capped. The mapper reads the event by its "ty" member, tolerates members that are
 * missing or of the wrong type, and returns nothing when there is no usable type. RunLog gathers
 * the lines, and cap_run_log shortens the text without splitting a UTF-8 character.
 */
#include "grpc/progress_mapping.hpp"

#include <gtest/gtest.h>

#include "grpc/run_log.hpp"

namespace orvex::grpc {
namespace {

using nlohmann::json;

struct Expect {
  int step, steps;
  std::string binary, phase, message, line;
};

TEST(MapJsonToProgress, EngineEvents) {
  // The line is always "[ty] message", and a missing phase or message takes the value of "ty". For
  // the counters, 4294967297 is 2^32 + 1 and keeps 1, 2^31 becomes the lowest int32, and the
  // largest uint64 becomes -1. A float counts as 0 even when it is whole, as 2.0 is.
  const std::pair<json, Expect> cases[] = {
      {json{{"ty", "plan"}, {"steps", 2}, {"targets", {"a", "b"}}, {"message", "Planned 2 binary update(s)"}},
       {0, 2, "", "plan", "Planned 2 binary update(s)", "[plan] Planned 2 binary update(s)"}},
      {json{{"ty", "step"}, {"step", 1}, {"steps", 2}, {"binary", "orvex-lookup"}, {"phase", "start"}, {"message", "go"}},
       {1, 2, "orvex-lookup", "start", "go", "[step] go"}},
      {json{{"ty", "phase"}, {"binary", "chart-server"}, {"phase", "download"}, {"message", "m"}},
       {0, 0, "chart-server", "download", "m", "[phase] m"}},
      {json{{"ty", "phase"}, {"phase", "all_done"}, {"message", "All 2 targets finished successfully"}},
       {0, 0, "", "all_done", "All 2 targets finished successfully", "[phase] All 2 targets finished successfully"}},
      // Missing or non-string members fall back to the event type or "".
      {json{{"ty", "x"}}, {0, 0, "", "x", "x", "[x] x"}},
      {json{{"ty", "x"}, {"message", 5}, {"binary", nullptr}, {"phase", json::array()}}, {0, 0, "", "x", "x", "[x] x"}},
      // Counters: non-negative integers only, low 32 bits as signed.
      {json{{"ty", "x"}, {"step", -1}, {"steps", 1.5}}, {0, 0, "", "x", "x", "[x] x"}},
      {json{{"ty", "x"}, {"step", 2.0}, {"steps", "3"}}, {0, 0, "", "x", "x", "[x] x"}},
      {json{{"ty", "x"}, {"step", 4294967297ull}, {"steps", 2147483648ull}}, {1, -2147483647 - 1, "", "x", "x", "[x] x"}},
      {json{{"ty", "x"}, {"step", std::int64_t{7}}, {"steps", 18446744073709551615ull}}, {7, -1, "", "x", "x", "[x] x"}},
  };
  for (const auto& [event, want] : cases) {
    const auto got = map_json_to_progress("text line is not read", event);
    ASSERT_TRUE(got.has_value()) << event.dump();
    EXPECT_EQ(got->kind(), 2) << event.dump();
    EXPECT_EQ(got->step(), want.step) << event.dump();
    EXPECT_EQ(got->steps(), want.steps) << event.dump();
    EXPECT_EQ(got->binary(), want.binary) << event.dump();
    EXPECT_EQ(got->phase(), want.phase) << event.dump();
    EXPECT_EQ(got->message(), want.message) << event.dump();
    EXPECT_EQ(got->line(), want.line) << event.dump();
    // These fields belong to the final result, so an event must leave them at their defaults.
    EXPECT_FALSE(got->success());
    EXPECT_EQ(got->exit_code(), 0);
    EXPECT_EQ(got->log(), "");
  }
}

TEST(MapJsonToProgress, NoTypeNoMessage) {
  // A message without a string "ty" is not enough, and JSON that is no object at all must give an
  // empty result rather than throw.
  for (const json& event : {json::object(), json{{"ty", 1}}, json{{"ty", nullptr}, {"message", "m"}}, json("plan"),
                            json::array({"ty"})}) {
    EXPECT_FALSE(map_json_to_progress("", event).has_value()) << event.dump();
  }
}

TEST(MapJsonToProgress, InvalidUtf8BecomesReplacementCharacter) {
  // The byte 0xff never occurs in valid UTF-8, which protobuf string fields require, so it is
  // replaced by U+FFFD, the three bytes ef bf bd.
  const auto got = map_json_to_progress("", json{{"ty", "phase"}, {"message", "bad \xff byte"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "bad \xef\xbf\xbd byte");
}

TEST(RunLogCap, LimitAndCharacterBoundaries) {
  const std::string marker = "\n\u2026 (truncated)\n";
  // One line feed, three bytes of ellipsis, a space, eleven characters and a line feed make 17.
  // The marker comes on top of the limit, so a capped log can be up to 17 bytes longer than
  // RUN_LOG_LIMIT.
  ASSERT_EQ(marker.size(), 17u);
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  };
  const std::string exact(RUN_LOG_LIMIT, 'a');
  const std::string euro = "\u20ac";  // three bytes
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

TEST(RunLog, EachLineFollowedByLineFeed) {
  RunLog log;
  log.append_line("first");
  log.append_line("");
  log.append_line("third \u2026");
  // An empty line still adds its line feed, which keeps blank lines in the log.
  EXPECT_EQ(log.text(), "first\n\nthird \u2026\n");
}

}  // namespace
}  // namespace orvex::grpc
