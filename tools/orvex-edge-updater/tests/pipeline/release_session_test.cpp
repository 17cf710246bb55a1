#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/pipeline/release_check.hpp"
#include "engine/pipeline/release_target.hpp"
#include "engine/records/release_record.hpp"
#include "engine/records/state_store.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

// The inode of the check record: every write renames a new file over it,
// made while the old one still exists, so a write changes it.
ino_t record_inode(const std::filesystem::path& state_dir) {
  struct stat facts {};
  if (::stat((state_dir / std::string(RELEASE_CHECK_FILE)).c_str(), &facts) != 0) return 0;
  return facts.st_ino;
}

// A plan writes the record for its first target and again only when an
// entry changes: a no-change run costs one write, and what changes is never
// lost.
TEST(ReleaseSession, RecordIsWrittenAgainOnlyWhenAnEntryChanges) {
  const testing::TempDir root;
  UpdateSettings settings;
  settings.state_dir = root / "state";
  PublishedBuild build;
  build.sha256 = std::string(64, 'a');
  const ReleaseDecision unchanged{.outcome = ReleaseOutcome::unchanged, .build = &build};
  const ReleaseDecision held_back{.outcome = ReleaseOutcome::held_back, .build = &build};
  ReleaseSession session;

  session.note(settings, "chart-server", unchanged);
  const ino_t first = record_inode(settings.state_dir);
  ASSERT_NE(first, 0u);
  session.note(settings, "chart-server", unchanged);
  EXPECT_EQ(record_inode(settings.state_dir), first) << "the same entry again is not written";

  session.note(settings, "path-planner", unchanged);
  const ino_t second = record_inode(settings.state_dir);
  EXPECT_NE(second, first) << "a new entry is written";
  session.note(settings, "chart-server", held_back);
  EXPECT_NE(record_inode(settings.state_dir), second) << "a changed entry is written";
  const auto seen = read_release_check(StateStore(settings.state_dir));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->binaries.at("chart-server"), (ReleaseCheckBinary{build.sha256, "held_back"}));
  EXPECT_EQ(seen->binaries.at("path-planner"), (ReleaseCheckBinary{build.sha256, "unchanged"}));
}

}  // namespace
}  // namespace orvex::engine
