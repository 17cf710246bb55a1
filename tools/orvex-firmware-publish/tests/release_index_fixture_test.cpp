// The known-answer tree in tools/orvex-edge-updater/tests/support/
// release-index/, which the updater's tests read: this publisher, from
// fixed builds, a fixed key and a fixed clock, makes exactly it.
// ORVEX_WRITE_RELEASE_INDEX_FIXTURE=1 writes it anew (after a deliberate
// change of the tree's format).
#include <gtest/gtest.h>

#include <cstdlib>

#include "publish_fixture.hpp"

namespace orvex::publish::testing {
namespace {

using orvex::testing::read_file;

const std::filesystem::path FIXTURE = ORVEX_RELEASE_INDEX_FIXTURE;

// Every file under `dir` (relative paths) with its bytes; the lock aside.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    if (entry.is_regular_file() && name != "builds/.lock") files[name] = read_file(entry.path());
  }
  return files;
}

class ReleaseIndexFixtureTest : public PublishFixture, public ::testing::Test {};

TEST_F(ReleaseIndexFixtureTest, ThePublisherMakesTheCommittedTree) {
  const std::string key = (FIXTURE / "keys/release-index-test.sec").string();
  const auto build = [this](unsigned number) {
    const auto path = work / ("small-" + std::to_string(number));
    orvex::testing::write_file(path, make_build(number, 12 * 1024));
    return path.string();
  };
  // 2026-12-01 00:00:00 UTC: chart-server build 1 and fleet-agent build 21
  // at 100 %; an hour later chart-server build 2 at 25 %, with a patch from
  // build 1. The longest expiry (366 days), so that readers of the tree can
  // use it as it is for a while; they fix their clock all the same.
  now = 1796083200;
  const auto first = run({"--key", key, "--expires-in", "366", tree.string(), "chart-server=" + build(1),
                          "fleet-agent=" + build(21)});
  ASSERT_EQ(first.status, 0) << first.err;
  now += 3600;
  const auto second =
      run({"--key", key, "--rollout", "25", "--expires-in", "366", tree.string(), "chart-server=" + build(2)});
  ASSERT_EQ(second.status, 0) << second.err;

  if (std::getenv("ORVEX_WRITE_RELEASE_INDEX_FIXTURE") != nullptr) {
    std::filesystem::remove_all(FIXTURE / "tree");
    std::filesystem::copy(tree, FIXTURE / "tree", std::filesystem::copy_options::recursive);
    std::filesystem::remove(FIXTURE / "tree/builds/.lock");
  }
  const auto made = files_under(tree);
  const auto committed = files_under(FIXTURE / "tree");
  for (const auto& [name, bytes] : made) {
    const auto it = committed.find(name);
    if (it == committed.end()) {
      ADD_FAILURE() << name << " is not in the committed tree";
    } else {
      EXPECT_TRUE(it->second == bytes) << name << " differs from the committed one";
    }
  }
  for (const auto& [name, bytes] : committed) {
    EXPECT_TRUE(made.contains(name)) << name << " is committed but not made";
  }
  std::string output;
  EXPECT_TRUE(orvex::testing::minisign_verifies(FIXTURE / "keys/release-index-test.pub", FIXTURE / "tree/release.json",
                                                FIXTURE / "tree/release.json.minisig", &output))
      << output;
}

}  // namespace
}  // namespace orvex::publish::testing
