// The signed index the publisher writes last: what it says about every
// binary, how its sequence and expiry move, the rollout rules, the two
// commands that rewrite it, and the arguments it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "files/unique_fd.hpp"
#include "patch/patch.hpp"
#include "publish_fixture.hpp"
#include "release_index.hpp"

namespace orvex::publish::testing {
namespace {

using Json = nlohmann::json;
using orvex::testing::read_file;
using orvex::testing::write_file;

// In seconds, the unit of the clock and of the times in the index.
constexpr std::uint64_t DAY = 86400;

// The tree's files with their bytes, the lock aside.
std::map<std::string, std::string> contents(const PublishFixture& fixture) {
  // Two of these maps are equal when the same paths hold the same bytes. A file written again with
  // equal bytes does not show.
  std::map<std::string, std::string> files;
  for (const std::string& name : fixture.tree_files()) files[name] = read_file(fixture.tree / name);
  return files;
}


// PublishFixture is the first base and is built before the members, so its scratch directory is
// there when the key pair is made in it.
class ReleaseIndexTest : public PublishFixture, public ::testing::Test {
 protected:
  // Reads the file anew at each call and returns a copy, so a value taken before a publish still
  // shows the old index afterwards.
  Json index() const { return Json::parse(read_file(tree / "release.json")); }

  // Publishes with the arguments given before DIR and the builds after it.
  RunResult publish(const std::vector<std::string>& options, const std::map<std::string, unsigned>& builds) {
    // The order is options, DIR, builds. The builds come from a map, so they are passed sorted by
    // name and none can appear twice; tests that need another order or a repeated name call run()
    // themselves.
    std::vector<std::string> args = options;
    args.push_back(tree.string());
    for (const auto& [name, number] : builds) args.push_back(name + "=" + build_file(number).string());
    return run(args);
  }

  // Made for each test, but a publish is signed only if the test passes the secret key with --key.
  orvex::testing::MinisignKeyPair keys = orvex::testing::make_minisign_key_pair(work.path(), "fleet");
};

TEST_F(ReleaseIndexTest, TheIndexNamesEveryBuildAndPatchAsTheTreeHoldsThemSigned) {
  // Both binaries enter the index at sequence 1. The second publish names chart-server alone, so
  // fleet-agent shows below what happens to an entry that is not touched.
  ASSERT_EQ(publish({"--key", keys.secret_key.string()}, {{"chart-server", 1}, {"fleet-agent", 21}}).status, 0);
  now += 3600;
  const auto second = publish({"--key", keys.secret_key.string(), "--rollout", "12.5"}, {{"chart-server", 2}});
  ASSERT_EQ(second.status, 0) << second.err;
  // The default of 7 days counts from the time of this publish, which is one hour after the start,
  // hence 01:00:00.
  EXPECT_NE(second.out.find("Index: release.json, sequence 2, expires 2026-12-08 01:00:00 UTC, signed.\n"),
            std::string::npos)
      << second.out;

  // Compact, keys in the order of the format, no line feed.
  const std::string text = read_file(tree / "release.json");
  // The keys are checked in the text because their order is lost once the JSON is parsed into an
  // object.
  EXPECT_TRUE(text.starts_with("{\"format\":1,\"sequence\":2,\"published_at\":" + std::to_string(now) +
                               ",\"expires_at\":" + std::to_string(now + 7 * DAY) + ",\"binaries\":{"))
      << text;
  // One search covers both rules: a space would show spread-out JSON, and a line feed would show
  // either indentation or an ending line.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  // The patch is keyed by the build it starts from, and its path names both builds, base first.
  // The text stops at "size" because the patch's length is not known beforehand; it is checked
  // against the file below.
  EXPECT_NE(text.find("\"chart-server\":{\"sha256\":\"" + sha256_of(make_build(2)) + "\",\"size\":" +
                      std::to_string(make_build(2).size()) + ",\"object\":\"builds/chart-server/" +
                      sha256_of(make_build(2)) + ".firmware\",\"rollout\":{\"id\":\"seq-2\",\"percent\":12.5},"
                      "\"patches\":{\"" + sha256_of(make_build(1)) + "\":{\"path\":\"patches/chart-server/" +
                      sha256_of(make_build(1)) + "-" + sha256_of(make_build(2)) + ".patch\",\"size\":"),
            std::string::npos)
      << text;

  // Each build and patch is in the tree with the size and sha256 given,
  // and the patch turns the build it names into the object.
  const Json binaries = index()["binaries"];
  // Still two, although the last publish named one: the index carries the other binary over.
  ASSERT_EQ(binaries.size(), 2u);
  const std::map<std::string, unsigned> builds{{"chart-server", 2}, {"fleet-agent", 21}};
  for (const auto& [name, number] : builds) {
    SCOPED_TRACE(name);
    const Json& binary = binaries[name];
    const std::string object = read_file(tree / binary["object"].get<std::string>());
    EXPECT_EQ(object, make_build(number));
    EXPECT_EQ(binary["sha256"], sha256_of(object));
    EXPECT_EQ(binary["size"], object.size());
  }
  // The entry keeps the id and share of the publish that brought the build in; neither the later
  // sequence 2 nor its 12.5 % reaches it.
  EXPECT_EQ(binaries["fleet-agent"]["rollout"], Json::parse(R"({"id":"seq-1","percent":100})"));
  // A binary without an earlier build has an empty object here, not null and not a missing key.
  EXPECT_EQ(binaries["fleet-agent"]["patches"], Json::object());
  const Json& patches = binaries["chart-server"]["patches"];
  ASSERT_EQ(patches.size(), 1u);
  const Json& patch = patches[sha256_of(make_build(1))];
  const std::string patch_bytes = read_file(tree / patch["path"].get<std::string>());
  EXPECT_EQ(patch["sha256"], sha256_of(patch_bytes));
  EXPECT_EQ(patch["size"], patch_bytes.size());
  // Base, patch and result are found by the names in the index, the way a reader of the index
  // would go, and not by the patch name made from the base alone.
  EXPECT_EQ(apply_patch_file(tree / ("builds/chart-server/" + sha256_of(make_build(1)) + ".firmware"),
                  tree / patch["path"].get<std::string>(), work / "result"),
            make_build(2));

  // The real minisign accepts the pair, with the trusted comment of the
  // publisher's other signatures.
  std::string output;
  EXPECT_TRUE(orvex::testing::minisign_verifies(keys.public_key, tree / "release.json", tree / "release.json.minisig",
                                                &output))
      << output;
  // A tab stands between the time and the file name. The time is that of the second publish, so
  // the signature was made anew for the new bytes.
  EXPECT_NE(output.find("Trusted comment: timestamp:" + std::to_string(now) + "\tfile:release.json"), std::string::npos)
      << output;
  // Devices without the index see the tree they always saw.
  EXPECT_EQ(read_file(tree / "chart-server-latest.firmware"), make_build(2));
  EXPECT_TRUE(orvex::testing::minisign_verifies(keys.public_key, tree / "chart-server-latest.firmware",
                                                tree / "chart-server-latest.firmware.minisig"));
}

TEST_F(ReleaseIndexTest, AsTheWindowMovesTheIndexNamesOnlyFilesThatAreThere) {
  // With a window of 2, build 4 leaves 3 and 2 as earlier builds. Publishing 2 again takes it out
  // of the window while it is still there, and the window becomes 4 and 3.
  for (unsigned number : {1u, 2u, 3u, 4u, 2u}) {
    SCOPED_TRACE("build " + std::to_string(number));
    ASSERT_EQ(publish({"--keep", "2"}, {{"chart-server", number}}).status, 0);
    const Json binary = index()["binaries"]["chart-server"];
    EXPECT_EQ(read_file(tree / binary["object"].get<std::string>()), make_build(number));
    // Every patch the index names is there, and nothing else is in
    // patches/: what left the window went after the index.
    std::set<std::string> named;
    for (const auto& [base, patch] : binary["patches"].items()) {
      const std::string path = patch["path"].get<std::string>();
      EXPECT_EQ(sha256_of(read_file(tree / path)), patch["sha256"]) << path;
      // The key of a patch must be a build that is still kept, or the patch would lead from a file
      // the tree no longer has.
      EXPECT_TRUE(std::filesystem::exists(tree / ("builds/chart-server/" + base + ".firmware"))) << base;
      named.insert(path);
    }
    std::set<std::string> present;
    for (const std::string& name : tree_files()) {
      if (name.starts_with("patches/")) present.insert(name);
    }
    // Equal sets exclude both faults at once: a path in the index without a file, and a file that
    // no entry names. The patches named by their base alone do not lie under patches/ and are not
    // counted.
    EXPECT_EQ(present, named);
    // The first publish has no patch, the second has one, and from the third on there are two.
    EXPECT_LE(named.size(), 2u);
  }
}

TEST_F(ReleaseIndexTest, APatchMadeAgainInAnotherFormatGetsAnotherName) {
  const std::string two = sha256_of(make_build(2));
  const std::string three = sha256_of(make_build(3));
  ASSERT_EQ(publish({"--patch-format", "2"}, {{"chart-server", 2}}).status, 0);
  ASSERT_EQ(publish({"--patch-format", "2"}, {{"chart-server", 3}}).status, 0);
  // The format is part of the name: format 2 ends in .v2.patch and format 1 in plain .patch. So
  // the two patches between the same builds never share a path, and one index cannot come to
  // describe the bytes of the other.
  const std::string v2 = "patches/chart-server/" + two + "-" + three + ".v2.patch";
  EXPECT_EQ(index()["binaries"]["chart-server"]["patches"][two]["path"], v2);
  // Read now because the next publish removes the file.
  const std::string v2_bytes = read_file(tree / v2);
  // Devices that read only format 1: the patch is made again, under the
  // format 1 name; the format 2 file leaves after the index.
  ASSERT_EQ(publish({"--patch-format", "1"}, {{"chart-server", 3}}).status, 0);
  const std::string v1 = "patches/chart-server/" + two + "-" + three + ".patch";
  EXPECT_EQ(index()["binaries"]["chart-server"]["patches"][two]["path"], v1);
  EXPECT_NE(read_file(tree / v1), v2_bytes);
  EXPECT_FALSE(std::filesystem::exists(tree / v2));
}

TEST_F(ReleaseIndexTest, SequenceAndExpiryMoveWithEveryIndexWritten) {
  constexpr std::uint64_t HOUR = 3600;
  // One command and the index expected after it. Times are offsets from the start, so the table
  // does not depend on the fixture's clock.
  struct Step {
    std::string label;
    std::uint64_t at;               // after the start
    // The tree's path is put in for "DIR" just before the run.
    std::vector<std::string> args;  // "DIR" is the tree
    std::uint64_t sequence;
    std::uint64_t published_at;  // after the start
    std::uint64_t expires_at;    // after the start
  };
  const std::uint64_t start = now;
  const std::string build1 = "chart-server=" + build_file(1).string();
  const std::string build2 = "chart-server=" + build_file(2).string();
  const std::string warmer = "chart-warmer=" + build_file(31).string();
  // A publish that changes nothing leaves the index alone, so the 3 days of the first step stay
  // although the default is 7. The new share at hour 3 moves sequence and published_at but keeps
  // the expiry from hour 2. The second refresh falls back to 7 days: the 30 of the one before are
  // not remembered, and the expiry becomes earlier.
  const std::vector<Step> steps{
      {"first publish", 0, {"--expires-in", "3", "DIR", build1}, 1, 0, 3 * DAY},
      {"the same build later: nothing new for a device", HOUR, {"DIR", build1}, 1, 0, 3 * DAY},
      {"a new build", 2 * HOUR, {"DIR", build2}, 2, 2 * HOUR, 2 * HOUR + 7 * DAY},
      {"a share changed: the expiry stays", 3 * HOUR, {"--set-rollout", "chart-server=50", "DIR"}, 3, 3 * HOUR,
       2 * HOUR + 7 * DAY},
      {"the same share again", 4 * HOUR, {"--set-rollout", "chart-server=50", "DIR"}, 3, 3 * HOUR,
       2 * HOUR + 7 * DAY},
      {"refresh", 5 * HOUR, {"--refresh", "--expires-in", "30", "DIR"}, 4, 5 * HOUR, 5 * HOUR + 30 * DAY},
      {"refresh again: always a new index", 6 * HOUR, {"--refresh", "DIR"}, 5, 6 * HOUR, 6 * HOUR + 7 * DAY},
      {"another binary", 7 * HOUR, {"DIR", warmer}, 6, 7 * HOUR, 7 * HOUR + 7 * DAY},
  };
  // The steps build on one another in one tree, so their order matters, and a failed one ends the
  // test.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // Set from the start each time and not added up, so a step's time does not depend on those
    // before it.
    now = start + step.at;
    std::vector<std::string> args = step.args;
    std::replace(args.begin(), args.end(), std::string("DIR"), tree.string());
    const auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const Json written = index();
    EXPECT_EQ(written["sequence"], step.sequence);
    EXPECT_EQ(written["published_at"], start + step.published_at);
    EXPECT_EQ(written["expires_at"], start + step.expires_at);
  }
  // The index has reached sequence 6, but the id still names the publish that brought build 2 in.
  // Changing the share, refreshing and publishing another binary all leave it alone.
  EXPECT_EQ(index()["binaries"]["chart-server"]["rollout"], Json::parse(R"({"id":"seq-2","percent":50})"));
}

TEST_F(ReleaseIndexTest, RolloutRules) {
  // One publish, one rollout id: the two builds reach the same devices.
  ASSERT_EQ(publish({"--rollout", "10"}, {{"chart-server", 1}, {"chart-warmer", 31}}).status, 0);
  // The id is "seq-" and the sequence of the index that first held the build.
  EXPECT_EQ(index()["binaries"]["chart-server"]["rollout"], Json::parse(R"({"id":"seq-1","percent":10})"));
  EXPECT_EQ(index()["binaries"]["chart-warmer"]["rollout"], Json::parse(R"({"id":"seq-1","percent":10})"));

  // A build already published keeps its rollout, whatever --rollout says;
  // a new one beside it gets the new sequence's id and the default share.
  const auto again = publish({"--rollout", "75"}, {{"chart-server", 1}, {"path-planner", 41}});
  ASSERT_EQ(again.status, 0) << again.err;
  // The publish succeeds, so this is a note on standard error, and it gives the share in force, 10
  // %, not the 75 % that was asked for.
  EXPECT_EQ(again.err, "note: chart-server is already published: it keeps its rollout (seq-1, 10 %); "
                       "--set-rollout changes it\n");
  EXPECT_EQ(index()["binaries"]["chart-server"]["rollout"], Json::parse(R"({"id":"seq-1","percent":10})"));
  // path-planner is new at sequence 2, so the 75 % refused to chart-server applies to it.
  EXPECT_EQ(index()["binaries"]["path-planner"]["rollout"], Json::parse(R"({"id":"seq-2","percent":75})"));
  ASSERT_EQ(publish({}, {{"chart-warmer", 32}}).status, 0);
  // Build 32 replaces build 31, so the entry loses seq-1 and its 10 % and starts again at the
  // default of 100 %.
  EXPECT_EQ(index()["binaries"]["chart-warmer"]["rollout"], Json::parse(R"({"id":"seq-3","percent":100})"));

  // --set-rollout moves shares only: ids, builds and patches stay.
  Json before = index();
  // Two shares in one command make one new index: the sequence goes from 3 to 4.
  const auto moved = run({"--set-rollout", "chart-server=25.5", "path-planner=0", tree.string()});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "chart-server  " + sha256_of(make_build(1)) + "  seq-1  25.5 %\npath-planner  " +
                           sha256_of(make_build(41)) + "  seq-2  0 %\nIndex: release.json, sequence 4, expires " +
                           "2026-12-08 00:00:00 UTC, unsigned.\n");
  // The index read before the command is edited into the one expected after it, so a change to
  // anything but these two shares fails the comparison.
  before["binaries"]["chart-server"]["rollout"]["percent"] = 25.5;
  // The library compares JSON numbers by value, so it does not matter whether 0 is held as a whole
  // number or as a fraction.
  before["binaries"]["path-planner"]["rollout"]["percent"] = 0;
  EXPECT_EQ(index()["binaries"], before["binaries"]);

  // Going back to an earlier build is a new release: a new rollout.
  ASSERT_EQ(publish({"--rollout", "5"}, {{"chart-warmer", 31}}).status, 0);
  // Build 31 was released before under seq-1 with 10 %; none of that comes back.
  EXPECT_EQ(index()["binaries"]["chart-warmer"]["rollout"], Json::parse(R"({"id":"seq-5","percent":5})"));
}

TEST_F(ReleaseIndexTest, RefusedArgumentsWriteNothing) {
  // The refusals are tried on a signed tree, so a rewritten index or a lost signature would show
  // in the comparison.
  ASSERT_EQ(publish({"--key", keys.secret_key.string()}, {{"chart-server", 1}}).status, 0);
  const auto before = contents(*this);
  const std::string dir = tree.string();
  // Build 2 is not published yet, so if one of the refused publishes went ahead the tree would
  // change.
  const std::string good = "chart-server=" + build_file(2).string();
  struct Case {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::string error;  // the start of standard error
  };
  // 100.01 is one step above the highest share. 1e2 is refused although it would be 100 as a
  // number. Where chart-server=5 stands beside the unpublished path-planner, the valid share is
  // not applied either: a command takes effect as a whole or not at all.
  const std::vector<Case> cases{
      {"share above 100", {"--rollout", "100.01", dir, good}, 2,
       "error: --rollout: '100.01' is not a percentage from 0 to 100 with at most two decimals\n"},
      {"three decimals", {"--rollout", "12.345", dir, good}, 2, "error: --rollout: '12.345' is not"},
      {"negative share", {"--rollout", "-5", dir, good}, 2, "error: --rollout: '-5' is not"},
      {"exponent", {"--rollout", "1e2", dir, good}, 2, "error: --rollout: '1e2' is not"},
      {"no digits after the point", {"--rollout", "5.", dir, good}, 2, "error: --rollout: '5.' is not"},
      {"zero days", {"--expires-in", "0", dir, good}, 2,
       "error: --expires-in: '0' is not a number of days from 1 to 366\n"},
      {"too many days", {"--expires-in", "367", dir, good}, 2, "error: --expires-in: '367' is not"},
      {"both commands", {"--set-rollout", "--refresh", "chart-server=5", dir}, 2,
       "error: --set-rollout and --refresh are two commands: give one\n"},
      {"set-rollout with --rollout", {"--set-rollout", "--rollout", "5", "chart-server=5", dir}, 2,
       "error: --rollout does not go with --set-rollout\n"},
      {"set-rollout with --expires-in", {"--set-rollout", "--expires-in", "3", "chart-server=5", dir}, 2,
       "error: --expires-in does not go with --set-rollout\n"},
      {"set-rollout without a share", {"--set-rollout", dir}, 2, "error: --set-rollout needs NAME=PERCENT... and DIR\n"},
      {"set-rollout of an unknown name", {"--set-rollout", "nope=5", dir}, 2, "error: Unsupported binary 'nope'."},
      {"set-rollout without a share value", {"--set-rollout", "chart-server", dir}, 2,
       "error: 'chart-server' is not NAME=PERCENT\n"},
      {"set-rollout of a bad share", {"--set-rollout", "chart-server=half", dir}, 2,
       "error: 'chart-server=half': the percentage is not 0 to 100 with at most two decimals\n"},
      {"set-rollout of a name twice", {"--set-rollout", "chart-server=5", "chart-server=6", dir}, 2,
       "error: 'chart-server' is given twice\n"},
      {"set-rollout of a binary not in the index", {"--set-rollout", "chart-server=5", "path-planner=5", dir}, 1,
       "Error: the index was not changed\n\nCaused by:\n    path-planner is not in release.json: publish a build of it first\n"},
      {"refresh with a build", {"--refresh", dir, good}, 2, "error: --refresh takes DIR only\n"},
      {"refresh with --keep", {"--refresh", "--keep", "2", dir}, 2, "error: --keep does not go with --refresh\n"},
      {"refresh of a tree without index", {"--refresh", (work / "elsewhere").string()}, 1,
       "Error: there is no " + (work / "elsewhere" / "release.json").string() + ": publish a build first\n"},
      {"refresh with a key that is not there", {"--key", (work / "missing.sec").string(), "--refresh", dir}, 1,
       "Error: the index was not changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
    EXPECT_EQ(result.out, "");
    // Compared after each case, so a change is reported under the label of the case that made it.
    EXPECT_EQ(contents(*this), before);
  }
  // A refresh of a directory that does not exist must not create it on the way to its error.
  EXPECT_FALSE(std::filesystem::exists(work / "elsewhere"));

  // An index that is not one this publisher wrote stops a publish before
  // any file changes: a fresh index could not follow its sequence.
  write_file(tree / "release.json", "{\"format\":1,\"sequence\":\"two\"}");
  // The damaged tree is the new state to hold to: the publisher must neither repair the index nor
  // replace it.
  auto damaged = contents(*this);
  // Both commands need the old sequence to go on from, so both have to read the old index first
  // and stop at it.
  for (const auto& args : std::vector<std::vector<std::string>>{{dir, good}, {"--refresh", dir}}) {
    const auto result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("damaged release.json\n    2: index.sequence is not a whole number\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(contents(*this), damaged);
  }
}

TEST_F(ReleaseIndexTest, TheSignatureFollowsTheKey) {
  ASSERT_EQ(publish({"--key", keys.secret_key.string()}, {{"chart-server", 1}}).status, 0);
  // The same build signed by another key: nothing else changed, but the
  // index is signed again, under a new sequence.
  const auto other = orvex::testing::make_minisign_key_pair(work.path(), "other");
  // The index's content is the same as before, yet the sequence goes to 2, because a new signature
  // is made only for a newly written index.
  ASSERT_EQ(publish({"--key", other.secret_key.string()}, {{"chart-server", 1}}).status, 0);
  EXPECT_EQ(index()["sequence"], 2);
  EXPECT_TRUE(orvex::testing::minisign_verifies(other.public_key, tree / "release.json", tree / "release.json.minisig"));
  // Signed by the same key again: left alone.
  const auto signature = read_file(tree / "release.json.minisig");
  // The trusted comment holds the time of signing, so after a minute a fresh signature would have
  // other bytes and the comparison below would fail.
  now += 60;
  ASSERT_EQ(publish({"--key", other.secret_key.string()}, {{"chart-server", 1}}).status, 0);
  EXPECT_EQ(read_file(tree / "release.json.minisig"), signature);
  // Rewritten without a key, the index loses a signature that could not
  // sign its new bytes.
  const auto refreshed = run({"--refresh", tree.string()});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  // Sequence 3 also shows that the repeat with the same key used no number. The expiry is 7 days
  // after the start and the 60 seconds added above.
  EXPECT_NE(refreshed.out.find("sequence 3, expires 2026-12-08 00:01:00 UTC, unsigned (old signature removed)."),
            std::string::npos)
      << refreshed.out;
  EXPECT_FALSE(std::filesystem::exists(tree / "release.json.minisig"));
}

// A share is a whole number of hundredths of a percent, so 12.5 is 1250 and 100 is 10000, without
// rounding. An empty optional marks text that is refused. Leading zeros pass, as in 007; signs,
// spaces, exponents, a bare point and a third decimal do not.
TEST(RolloutPercent, TextAndShares) {
  const std::vector<std::pair<std::string, std::optional<RolloutShare>>> cases{
      {"0", 0},         {"100", 10000},     {"100.00", 10000}, {"12.5", 1250},    {"12.50", 1250},
      {"0.01", 1},      {"99.99", 9999},    {"007", 700},      {"100.01", {}},    {"101", {}},
      {"1000", {}},     {"", {}},           {".5", {}},        {"5.", {}},        {"1.234", {}},
      {"-1", {}},       {"+1", {}},         {"1e2", {}},       {" 5", {}},        {"5 ", {}},
      {"5,5", {}},      {"0x10", {}},       {"nan", {}},       {"1.2.3", {}},
  };
  for (const auto& [text, share] : cases) {
    EXPECT_EQ(parse_rollout_percent(text), share) << "'" << text << "'";
  }
  // The text is the shortest that names the share: 10 becomes 0.1 and 1250 becomes 12.5, but 1205
  // keeps its inner zero as 12.05. So 12.50 can be read but is never written in this table.
  for (const auto& [share, text] : std::vector<std::pair<RolloutShare, std::string>>{
           {0, "0"}, {1, "0.01"}, {10, "0.1"}, {1250, "12.5"}, {1205, "12.05"}, {9999, "99.99"}, {10000, "100"}}) {
    EXPECT_EQ(rollout_percent_text(share), text);
    EXPECT_EQ(parse_rollout_percent(text), share);
  }
}

TEST(ReleaseIndexJson, WhatIsReadBackIsWhatWasWrittenAndNothingElse) {
  ReleaseIndex index{7, 1000, 2000, {}};
  // 64 lower-case hexadecimal digits have the form of a sha256, which is all the reader can check
  // without the files.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Build a at 12.05 %, with one patch that leads to it from b. The other binary has share 0 and
  // no patches, so the text holds both the filled and the empty form of each.
  index.binaries["chart-server"] = {a, 10, "builds/chart-server/" + a + ".firmware", "seq-7", 1205,
                                    {{b, {"patches/chart-server/" + b + "-" + a + ".patch", 3, b}}}};
  index.binaries["orvex-lookup"] = {b, 11, "builds/orvex-lookup/" + b + ".firmware", "seq-2", 0, {}};
  const std::string text = index_json(index);
  auto back = parse_index_json(text);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, index);
  // Every share is written as its shortest decimal and read back exactly.
  for (RolloutShare share = 0; share <= FULL_ROLLOUT; ++share) {
    // Only this entry changes from round to round; the loop goes through all 10001 shares from 0
    // to 10000.
    index.binaries["orvex-lookup"].rollout = share;
    const std::string written = index_json(index);
    // The closing brace belongs to the search, so that share 100, written as 1, is not found at
    // the start of a longer number such as 12.05.
    ASSERT_NE(written.find("\"percent\":" + rollout_percent_text(share) + "}"), std::string::npos) << written;
    auto read = parse_index_json(written);
    // The parse result is tested first, so a failed one is not dereferenced.
    ASSERT_TRUE(read && read->binaries.at("orvex-lookup").rollout == share) << share;
  }
  index.binaries["orvex-lookup"].rollout = 0;

  // Each damage names where it is.
  const auto with = [&](const std::string& from, const std::string& to) {
    // Each damage works on a fresh copy of the intact text, so a case holds one fault and its
    // error cannot come from another.
    std::string damaged = text;
    // The first match is the one replaced. chart-server is written before orvex-lookup, so a
    // pattern meant for the second must not fit the first: "percent":0 does not, because
    // chart-server has 12.05 there.
    const std::size_t at = damaged.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return damaged.replace(at, from.size(), to);
  };
  // 2e3 equals 2000 but is refused, because it is not written as a whole number. A path is refused
  // when it starts at the root and when it climbs with "..". A share above 100 gets the same
  // message as one with three decimals, and a sha256 in capitals is not accepted.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not JSON", "it is not JSON"},
      {"[]", "it is not a JSON object"},
      {with("\"format\":1", "\"format\":2"), "format 2 is not one this publisher writes"},
      {with("\"sequence\":7", "\"sequence\":-7"), "index.sequence is not a whole number"},
      {with("\"expires_at\":2000", "\"expires_at\":2e3"), "index.expires_at is not a whole number"},
      {with("\"orvex-lookup\"", "\"sshd\""), "binaries.sshd is not a binary of the catalogue"},
      {with("builds/orvex-lookup/", "/builds/orvex-lookup/"), "binaries.orvex-lookup.object is not a path inside the tree"},
      {with("builds/orvex-lookup/", "builds/../../"), "binaries.orvex-lookup.object is not a path inside the tree"},
      {with("\"percent\":12.05", "\"percent\":12.055"), "binaries.chart-server.rollout.percent is not a percentage with at most two decimals"},
      {with("\"percent\":12.05", "\"percent\":100.5"), "binaries.chart-server.rollout.percent is not a percentage with at most two decimals"},
      {with("\"percent\":0", "\"percent\":\"0\""), "binaries.orvex-lookup.rollout.percent is not a percentage with at most two decimals"},
      {with("\"id\":\"seq-2\"", "\"id\":\"\""), "binaries.orvex-lookup.rollout.id is not a short name"},
      {with("\"sha256\":\"" + a, "\"sha256\":\"" + std::string(64, 'A')), "binaries.chart-server.sha256 is not a sha256"},
      {with("\"" + b + "\":{\"path\"", "\"xyz\":{\"path\""), "binaries.chart-server.patches.xyz: the key is not a sha256"},
      {with("\"patches\":{}", "\"patches\":[]"), "binaries.orvex-lookup.patches is not an object"},
  };
  for (const auto& [damaged, error] : cases) {
    auto parsed = parse_index_json(damaged);
    ASSERT_FALSE(parsed) << damaged;
    // one_line() joins the causes with ": ", so the text gives the file first and then the path of
    // keys to the damaged value.
    EXPECT_EQ(parsed.error().one_line(), "damaged release.json: " + error) << damaged;
  }
}

}  // namespace
}  // namespace orvex::publish::testing
