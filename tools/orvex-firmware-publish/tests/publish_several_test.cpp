// Several builds in one publish: their patches are made together, within
// the one memory budget, and they come out as if each build had been
// published alone; a patch that cannot be made leaves every latest object
// as it was.
#include <gtest/gtest.h>

#include "publish_fixture.hpp"

namespace orvex::publish::testing {
namespace {

using orvex::testing::read_file;
using orvex::testing::write_file;

const std::vector<std::string> BINARIES = {"chart-server", "path-planner", "chart-warmer"};

class PublishSeveralTest : public PublishFixture, public ::testing::Test {
 protected:
  // A build of `binary`, numbered; builds of different binaries differ.
  std::filesystem::path build_of(std::size_t binary, unsigned number, std::size_t size = 96 * 1024) {
    const auto path = work / (BINARIES[binary] + "-" + std::to_string(number));
    write_file(path, make_build(number * 10 + static_cast<unsigned>(binary), size));
    return path;
  }
  std::vector<std::string> all_builds(unsigned number) {
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < BINARIES.size(); ++i) arguments.push_back(BINARIES[i] + "=" + build_of(i, number).string());
    return arguments;
  }
  // `dir` with builds 1 to 3 of every binary published, each build alone.
  void publish_history(const std::filesystem::path& dir) {
    for (unsigned number = 1; number <= 3; ++number) {
      for (std::size_t i = 0; i < BINARIES.size(); ++i) {
        ASSERT_EQ(run({dir.string(), BINARIES[i] + "=" + build_of(i, number).string()}).status, 0);
      }
    }
  }
  std::vector<std::string> files_of(const std::filesystem::path& dir) {
    const std::filesystem::path own = tree;
    tree = dir;
    std::vector<std::string> files = tree_files();
    tree = own;
    return files;
  }
};

TEST_F(PublishSeveralTest, TheBuildsOfOnePublishComeOutAsEachPublishedAlone) {
  // The reference: build 4 of each binary published alone, one patch at a time.
  publish_history(tree);
  for (std::size_t i = 0; i < BINARIES.size(); ++i) {
    ASSERT_EQ(run({"--jobs", "1", tree.string(), BINARIES[i] + "=" + build_of(i, 4).string()}).status, 0);
  }
  const std::vector<std::string> expected = tree_files();

  const struct {
    const char* name;
    std::vector<std::string> limits;
  } cases[] = {
      {"one patch at a time", {"--jobs", "1"}},
      {"all at once", {"--jobs", "8", "--memory", "2G"}},
      // About 49 MiB a patch of these builds: two at a time, then one.
      {"memory for two", {"--jobs", "8", "--memory", "110M"}},
      {"memory for one", {"--jobs", "8", "--memory", "60M"}},
  };
  unsigned number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = work / ("case-" + std::to_string(++number));
    publish_history(dir);
    std::vector<std::string> args = c.limits;
    args.push_back(dir.string());
    for (const std::string& build : all_builds(4)) args.push_back(build);
    const auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Per build its three patches in the table.
    std::size_t patch_lines = 0;
    for (const std::string& line : orvex::testing::split_lines(result.out)) patch_lines += line.starts_with("  patch from");
    EXPECT_EQ(patch_lines, 3u * 3) << result.out;
    ASSERT_EQ(files_of(dir), expected);
    // The index differs by its sequence (one publish here, three there).
    for (const std::string& file : expected) {
      if (file.starts_with("release.json")) continue;
      EXPECT_EQ(read_file(dir / file), read_file(tree / file)) << file;
    }
  }
}

TEST_F(PublishSeveralTest, APatchBeyondTheBudgetLeavesEveryLatestObjectAsItWas) {
  publish_history(tree);
  // The last build is large: its patch alone takes more than 80 MiB less the
  // builds, where the small ones' take about 49 MiB.
  const auto large = build_of(2, 4, 4 * 1024 * 1024);
  const auto result = run({"--memory", "80M", tree.string(), "chart-server=" + build_of(0, 4).string(),
                           "path-planner=" + build_of(1, 4).string(), "chart-warmer=" + large.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("nothing was published"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("chart-warmer-latest.from-"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("the memory budget leaves for patches (--memory)"), std::string::npos) << result.err;
  for (std::size_t i = 0; i < BINARIES.size(); ++i) {
    EXPECT_EQ(read_file(tree / (BINARIES[i] + "-latest.firmware")), read_file(build_of(i, 3))) << BINARIES[i];
  }
}

TEST_F(PublishSeveralTest, AFailingPlanLeavesTheBuildsBeforeItUnpublished) {
  publish_history(tree);
  write_file(tree / "builds/chart-warmer/history", "not a sha256\n");
  const auto result = run({tree.string(), "chart-server=" + build_of(0, 4).string(),
                           "chart-warmer=" + build_of(2, 4).string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot publish chart-warmer"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(tree / "chart-server-latest.firmware"), read_file(build_of(0, 3)));
}

}  // namespace
}  // namespace orvex::publish::testing
