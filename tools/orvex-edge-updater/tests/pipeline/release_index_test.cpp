// The release index as untrusted input, the rollout cohort and the
// decision for one binary; no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pipeline/release_check.hpp"
#include "engine/pipeline/release_index.hpp"
#include "engine/pipeline/rollout_cohort.hpp"
#include "engine/records/release_record.hpp"
#include "support/release_index_file.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

using testing::IndexBuild;
using testing::IndexContents;
using testing::IndexPatch;

// Each is 64 lower-case hex digits, the form the parser takes for a digest. Through the tests
// SHA_A stands for an installed base build, SHA_B for the published planner, and SHA_C for both
// the chart build and the one listed patch.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');
const std::string SHA_C(64, 'c');

// Two builds that differ where the decision does: the planner has a partial rollout and a patch
// from SHA_A, the chart server goes to everyone and has no patches. The refusal rows below search
// for literal pieces of the JSON made from this, such as "size":100, so a value changed here must
// be changed there too.
IndexContents sample() {
  IndexBuild planner{"path-planner", SHA_B, 4096, "builds/path-planner/" + SHA_B + ".firmware", "seq-7", "12.5",
                     {{SHA_A, "patches/path-planner/" + SHA_A + "-" + SHA_B + ".patch", 210, SHA_C}}};
  IndexBuild chart{"chart-server", SHA_C, 100, "builds/chart-server/c.firmware", "seq-7", "100", {}};
  // The expiry is 604,800 seconds, seven days, after the publication.
  return {7, 1'800'000'000, 1'800'604'800, {planner, chart}};
}

TEST(ReleaseIndex, ReadsEveryFieldOfTheContract) {
  const auto index = parse_release_index(testing::release_index_json(sample()));
  ASSERT_TRUE(index) << index.error().one_line();
  EXPECT_EQ(index->sequence, 7u);
  EXPECT_EQ(index->published_at, 1'800'000'000);
  EXPECT_EQ(index->expires_at, 1'800'604'800);
  ASSERT_EQ(index->binaries.size(), 2u);
  const PublishedBuild& planner = index->binaries.at("path-planner");
  EXPECT_EQ(planner.sha256, SHA_B);
  EXPECT_EQ(planner.size, 4096u);
  EXPECT_EQ(planner.rollout.id, "seq-7");
  // Percentages are kept as whole hundredths, 12.5 becoming 1250, so they compare exactly with a
  // bucket from 0 to 9999.
  EXPECT_EQ(planner.rollout.hundredths, 1250u);
  ASSERT_EQ(planner.patches.count(SHA_A), 1u);
  EXPECT_EQ(planner.patches.at(SHA_A).size, 210u);
  EXPECT_EQ(planner.patches.at(SHA_A).sha256, SHA_C);
  EXPECT_EQ(index->binaries.at("chart-server").rollout.hundredths, 10000u);
}

// Each refusal names what is wrong; a mutation of the sample per row.
TEST(ReleaseIndex, RefusesWhatIsNotAnIndexOfThisForm) {
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  const std::string good = testing::release_index_json(sample());
  // Changes the first match only. If `from` does not occur, find gives npos and replace throws
  // std::out_of_range, so a stale row fails the test instead of parsing an unchanged sample.
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each row breaks one rule and leaves the rest intact. Both builds share the rollout id and
  // SHA_C occurs twice, so those rows match the neighbouring "percent":100 or "size":100 as well,
  // to hit the chart server. The non-hex patch key keeps its 64 characters, so its length cannot
  // be the reason. Trailing spaces are legal JSON, so in the last row only the size limit can
  // refuse.
  const std::vector<Case> cases{
      {"not JSON", "{\"format\":1,", "not valid JSON"},
      {"an array", "[1,2]", "not a JSON object"},
      {"another format", replaced("\"format\":1", "\"format\":2"), "\"format\" must be 1"},
      {"negative sequence", replaced("\"sequence\":7", "\"sequence\":-7"), "\"sequence\""},
      {"text expiry", replaced("\"expires_at\":1800604800", "\"expires_at\":\"soon\""), "\"expires_at\""},
      {"outside the catalogue", replaced("\"chart-server\"", "\"rm-rf\""), "binary 'rm-rf' is not one"},
      {"short sha256", replaced(SHA_C + "\",\"size\":100", "abc\",\"size\":100"), "\"sha256\""},
      {"upper-case sha256", replaced(SHA_C + "\",\"size\":100", std::string(64, 'C') + "\",\"size\":100"),
       "\"sha256\""},
      {"zero size", replaced("\"size\":100", "\"size\":0"), "\"size\" must be above 0"},
      {"size beyond bounds", replaced("\"size\":100", "\"size\":18446744073709551615"), "\"size\""},
      {"absolute object", replaced("\"builds/chart-server/c.firmware\"", "\"/etc/passwd\""), "plain relative path"},
      {"object with ..", replaced("builds/chart-server/c.firmware", "builds/../../c.firmware"),
       "plain relative path"},
      {"object with a scheme", replaced("builds/chart-server/c.firmware", "https://evil.example/c"),
       "plain relative path"},
      {"percent-encoded dots", replaced("builds/chart-server/c.firmware", "builds/%2e%2e/c.firmware"),
       "plain relative path"},
      {"patch path with ..", replaced("patches/path-planner/", "patches/../"), "plain relative path"},
      {"percent above 100", replaced("\"percent\":100", "\"percent\":100.5"), "from 0 to 100"},
      {"empty rollout id", replaced("\"id\":\"seq-7\",\"percent\":100", "\"id\":\"\",\"percent\":100"),
       "\"id\""},
      {"rollout id too long", replaced("\"id\":\"seq-7\",\"percent\":100",
                                       "\"id\":\"" + std::string(129, 'x') + "\",\"percent\":100"),
       "\"id\""},
      {"patch key not a sha256", replaced("\"patches\":{\"" + SHA_A, "\"patches\":{\"" + SHA_A.substr(1) + "g"),
       "sha256 of its base build"},
      {"nested too deep", std::string(1000, '[') + std::string(1000, ']'), "nested deeper"},
      {"larger than an index", good + std::string(MAX_RELEASE_INDEX_BYTES, ' '), "larger than"},
  };
  for (const Case& c : cases) {
    const auto index = parse_release_index(c.text);
    // An accepted text has no error to read, so this must end the test before the next line asks
    // for one.
    ASSERT_FALSE(index) << c.what;
    EXPECT_NE(index.error().one_line().find(c.says), std::string::npos) << c.what << ": " << index.error().one_line();
  }
  IndexContents many = sample();
  // With the patch already in the sample this makes 34, above the limit of 32.
  for (int i = 0; i < 33; ++i) {
    std::string base = std::string(62, 'a') + "00";
    // The last two characters count in hex, so every base is a distinct, well-formed digest and
    // only the number of patches can be refused: i = 20 gives "14" and i = 32 gives "20". None
    // equals SHA_A, whose last two characters are "aa".
    base[62] = "0123456789abcdef"[i / 16];
    base[63] = "0123456789abcdef"[i % 16];
    many.binaries[0].patches.push_back({base, "p", 1, SHA_C});
  }
  const auto too_many = parse_release_index(testing::release_index_json(many));
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().one_line().find("more than 32 patches"), std::string::npos);
}

TEST(ReleaseIndex, PlainRelativePaths) {
  for (const char* path : {"a", "builds/x/0123.firmware", "a~b/c_d-e.f"}) EXPECT_TRUE(is_plain_relative_path(path)) << path;
  // Empty segments, "." and ".." are refused wherever they stand. The other characters would
  // change how a URL is read: "?" and "#" begin a query and a fragment, ":" can end a scheme, and
  // "%" begins an escape that could hide any of these.
  for (const char* path : {"", "/a", "a/", "a//b", "./a", "a/..", "a/./b", "a\\b", "a?b", "a#b", "a b", "a:b",
                           "a%20b"}) {
    EXPECT_FALSE(is_plain_relative_path(path)) << path;
  }
  // Every character here is allowed, so the length alone is refused.
  EXPECT_FALSE(is_plain_relative_path(std::string(513, 'a')));
}

// Known answers, computed apart from this code: SHA-256 of
// machine id + "\n" + rollout id, first 8 bytes big-endian, mod 10000.
TEST(RolloutCohort, BucketsOfFixedVectors) {
  struct Vector {
    const char* machine_id;
    const char* rollout_id;
    std::uint32_t bucket;
  };
  // The first two rows are one machine under two rollout ids, with buckets 1379 and 8369: a new
  // rollout id draws a new cohort, so the same devices do not always go first. The last row holds
  // a two-byte UTF-8 character, which is hashed as its raw bytes.
  for (const Vector& v : std::vector<Vector>{{"0123456789abcdef0123456789abcdef", "seq-1", 1379},
                                              {"0123456789abcdef0123456789abcdef", "seq-2", 8369},
                                              {"5c2f9a6e1b7d4e3f8a0b9c1d2e3f4a5b", "seq-17", 5162},
                                              {"", "x", 2354},
                                              {"device-\xCE\xB1", "rollout", 3624}}) {
    EXPECT_EQ(rollout_bucket(v.machine_id, v.rollout_id), v.bucket) << v.machine_id << " " << v.rollout_id;
  }
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(in_rollout(&id, "seq-1", 1379));  // 13.79 %: the bucket is not below it
  EXPECT_TRUE(in_rollout(&id, "seq-1", 1380));   // 13.80 %
  // No bucket is below 0, and the highest, 9999, is below 10000, so the two ends admit nobody and
  // everybody.
  EXPECT_FALSE(in_rollout(&id, "seq-1", 0));
  EXPECT_TRUE(in_rollout(&id, "seq-1", 10000));
  // Without a machine id there is no bucket to compare, so nothing short of the full 10000 admits
  // the device.
  EXPECT_FALSE(in_rollout(nullptr, "seq-1", 9999));
  EXPECT_TRUE(in_rollout(nullptr, "seq-1", 10000));
}

TEST(RolloutCohort, MachineIdIsTheFirstLineTrimmed) {
  testing::TempDir dir;
  testing::write_file(dir / "id", "  0123456789abcdef0123456789abcdef \t\nsecond line\n");
  EXPECT_EQ(*read_machine_id(dir / "id"), "0123456789abcdef0123456789abcdef");
  // A blank first line must be an error and not an empty id: an empty string hashes like any
  // other, and every such device would then share one bucket.
  testing::write_file(dir / "blank", " \n");
  EXPECT_FALSE(read_machine_id(dir / "blank"));
  const auto missing = read_machine_id(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().one_line().find("no machine id in"), std::string::npos);
}

TEST(ReleaseDecision, OnePerCase) {
  const ReleaseIndex index = *parse_release_index(testing::release_index_json(sample()));
  // Bucket 1048 for "seq-7": inside the 12.5 % rollout.
  const std::string in_sample = "0123456789abcdef0123456789abcdef";

  // A binary the index does not list is settled first; neither its installed build nor the cohort
  // matters.
  EXPECT_EQ(decide_release(index, "fleet-agent", SHA_A, &in_sample).outcome, ReleaseOutcome::not_published);
  EXPECT_EQ(decide_release(index, "chart-server", SHA_C, &in_sample).outcome, ReleaseOutcome::unchanged);
  // Unchanged comes before the rollout: a device without a machine id keeps its build.
  EXPECT_EQ(decide_release(index, "path-planner", SHA_B, nullptr).outcome, ReleaseOutcome::unchanged);

  // The flag tells a device that has no id from one whose bucket lies outside the rollout; both
  // are held back.
  const ReleaseDecision held = decide_release(index, "path-planner", SHA_A, nullptr);
  EXPECT_EQ(held.outcome, ReleaseOutcome::held_back);
  EXPECT_TRUE(held.no_machine_id);
  EXPECT_EQ(decide_release(index, "path-planner", SHA_A, &in_sample).outcome,
            ReleaseOutcome::fetch);
  const std::string outside = "fedcba9876543210fedcba9876543210";  // bucket 3397
  // 3397 is not below 1250, the planner's 12.5 % in hundredths.
  EXPECT_EQ(decide_release(index, "path-planner", SHA_A, &outside).outcome, ReleaseOutcome::held_back)
      << rollout_bucket(outside, "seq-7");

  // With no installed build there is no base for a patch, so the whole object of 100 bytes is to
  // be fetched. The missing machine id does not matter at 100 %.
  const ReleaseDecision full = decide_release(index, "chart-server", std::nullopt, nullptr);
  EXPECT_EQ(full.outcome, ReleaseOutcome::fetch);
  EXPECT_EQ(full.patch, nullptr);
  EXPECT_EQ(full.fetch_bytes(), 100u);

  ReleaseIndex everyone = index;
  // Opens the planner to everyone, so that the calls below can pass no machine id and test only
  // the choice of patch.
  everyone.binaries.at("path-planner").rollout.hundredths = 10000;
  const ReleaseDecision patched = decide_release(everyone, "path-planner", SHA_A, nullptr);
  ASSERT_NE(patched.patch, nullptr);
  // SHA_A is the base of the listed patch, so the cost is the patch's 210 bytes and not the
  // build's 4096.
  EXPECT_EQ(patched.fetch_bytes(), 210u);
  // No patch starts from SHA_C, so this device gets the full object.
  EXPECT_EQ(decide_release(everyone, "path-planner", SHA_C, nullptr).patch, nullptr);
}

TEST(ReleaseDecision, PercentText) {
  EXPECT_EQ(percent_text(0), "0");
  // Only zeros after the decimal point are dropped: 1000 hundredths is "10", not "1".
  EXPECT_EQ(percent_text(1000), "10");
  EXPECT_EQ(percent_text(1250), "12.5");
  EXPECT_EQ(percent_text(25), "0.25");
  EXPECT_EQ(percent_text(10000), "100");
}

TEST(ReleaseRecord, CheckAndKeptIndexReadBack) {
  testing::TempDir dir;
  const StateStore store(dir / "state");
  // Before the first write there is simply no check to return.
  EXPECT_FALSE(read_release_check(store));
  const ReleaseCheck check{1'800'000'100, 7, 1'800'604'800,
                           {{"path-planner", {SHA_B, "held_back"}}, {"fleet-agent", {"", "not_published"}}}};
  ASSERT_TRUE(write_release_check(store, check));
  EXPECT_EQ(read_release_check(store), check);
  EXPECT_FALSE(parse_release_check("{\"checked_unix\":-1}"));

  // The bytes hold quotes, a backslash escape and a real newline at the end. They must come back
  // exactly, because a signature covers the bytes as served and not the JSON they stand for.
  ASSERT_TRUE(keep_release_index(store, {"{\"a\":\"\\n\"}\n", "\"e1\"", "sig"}));
  const auto kept = read_kept_release_index(store);
  // Two levels: the outer result says whether reading worked, the inner one whether an index is
  // kept at all.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->bytes, "{\"a\":\"\\n\"}\n");
  EXPECT_EQ((*kept)->etag, "\"e1\"");
  // Well-formed JSON of the wrong shape must be reported as damage; taken for "nothing kept", it
  // would silently drop the sequence that later indexes are measured against.
  testing::write_file(store.path_of(KEPT_RELEASE_FILE), "{\"index\":1}");
  const auto damaged = read_kept_release_index(store);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().one_line().find("damaged record"), std::string::npos);
}

}  // namespace
}  // namespace orvex::engine
