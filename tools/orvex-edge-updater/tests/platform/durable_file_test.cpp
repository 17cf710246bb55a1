/*
 * Exercises the file operations that an install rests on: writing a staging file, renaming it over
 * the installed one and flushing a directory, plus the printable form of a path. The file tests
 * each work in a temporary directory and judge the outcome by reading the disk back.
 */
#include <gtest/gtest.h>

#include "platform/durable_file.hpp"
#include "support/testing.hpp"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Whatever already sits at the staging path is removed, never written
// through: a stale file, a link pointing elsewhere, an empty directory.
TEST(WriteStagingFile, ReplacesWhateverIsAtThePath) {
  testing::TempDir dir;
  const fs::path staging = dir / "chart-server.tmp.1734000000000";
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere, "must stay");
  const std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"stale file", [&] { write_file(staging, "a longer stale staging file"); }},
      {"link", [&] { fs::create_symlink(elsewhere, staging); }},
      {"empty directory", [&] { fs::create_directory(staging); }},
      {"nothing", [] {}},
  };
  for (const auto& [label, prepare] : cases) {
    SCOPED_TRACE(label);
    prepare();
    ASSERT_TRUE(write_staging_file(staging, "\x7F" "ELF new"));
    // symlink_status() does not follow links, so a link still sitting at the path would fail here
    // even if it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging)));
    EXPECT_EQ(read_file(staging), "\x7F" "ELF new");
    EXPECT_EQ(read_file(elsewhere), "must stay");
    fs::remove(staging);
  }
}

TEST(WriteStagingFile, ReportsTheSystemError) {
  testing::TempDir dir;
  const auto result = write_staging_file(dir / "missing" / "x.tmp.1", "bytes");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No such file or directory");
}

TEST(RenameFile, ReplacesTheTargetInOneStep) {
  testing::TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "installed", "old");
  ASSERT_TRUE(rename_file(dir / "new", dir / "installed"));
  EXPECT_EQ(read_file(dir / "installed"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The first rename used up the source, so repeating it must report an error.
  EXPECT_FALSE(rename_file(dir / "new", dir / "installed"));
}

TEST(SyncDirectory, FailsForAMissingDirectory) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path()));
  EXPECT_FALSE(sync_directory(dir / "missing"));
}

TEST(DisplayPath, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  // C3 A9 is a valid UTF-8 sequence and stays as it is. The byte FF cannot occur in UTF-8 and
  // becomes EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(display_path("/data/bin/caf\xC3\xA9"), "/data/bin/caf\xC3\xA9");
  EXPECT_EQ(display_path("/data/b\xFFn"), "/data/b\xEF\xBF\xBDn");
}

}  // namespace
}  // namespace orvex::platform
