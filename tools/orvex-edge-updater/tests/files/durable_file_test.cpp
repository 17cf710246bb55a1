#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/durable_file.hpp"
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
    ASSERT_TRUE(files::write_staging_file(staging, "\x7F" "ELF new"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging)));
    EXPECT_EQ(read_file(staging), "\x7F" "ELF new");
    EXPECT_EQ(read_file(elsewhere), "must stay");
    fs::remove(staging);
  }
}

// Runnable as written, whatever the umask: nothing is left for a later
// chmod to do before the file can be started.
TEST(WriteStagingFile, FileIsExecutableWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t saved = ::umask(077);
  const auto result = files::write_staging_file(dir / "x.tmp.1", "\x7F" "ELF");
  ::umask(saved);
  ASSERT_TRUE(result);
  EXPECT_EQ(fs::status(dir / "x.tmp.1").permissions(), fs::perms(0755));
}

// A write that fails part way (here: the file size limit, as a full disk
// would) removes what it wrote. Run in a child, which the limit binds.
TEST(WriteStagingFile, FailedWriteRemovesThePartialFile) {
  testing::TempDir dir;
  const fs::path staging = dir / "x.tmp.1";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto result = files::write_staging_file(staging, std::string(64 * 1024, 'x'));
    ::_exit(!result && result.error().one_line() == "write " + staging.string() + ": File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
}

TEST(WriteStagingFile, ReportsTheSystemError) {
  testing::TempDir dir;
  const auto result = files::write_staging_file(dir / "missing" / "x.tmp.1", "bytes");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No such file or directory");
}

TEST(RenameFile, ReplacesTheTargetInOneStep) {
  testing::TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "installed", "old");
  ASSERT_TRUE(files::rename_file(dir / "new", dir / "installed"));
  EXPECT_EQ(read_file(dir / "installed"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(files::rename_file(dir / "new", dir / "installed"));
}

TEST(CreateDirectoriesDurably, CreatesMissingParentsAndAcceptsExistingOnes) {
  testing::TempDir dir;
  for (const auto& wanted : {dir / "a" / "b" / "c", dir / "a" / "b" / "d/", dir / "a"}) {
    SCOPED_TRACE(wanted.string());
    ASSERT_TRUE(files::create_directories_durably(wanted));
    EXPECT_TRUE(fs::is_directory(wanted));
  }
  write_file(dir / "file", "");
  EXPECT_FALSE(files::create_directories_durably(dir / "file" / "sub"));
}

TEST(SyncDirectory, FailsForAMissingDirectory) {
  testing::TempDir dir;
  EXPECT_TRUE(files::sync_directory(dir.path()));
  EXPECT_FALSE(files::sync_directory(dir / "missing"));
}

// A pid no process has any more: a child that has exited and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// What a writer cut off by a crash left is removed by the next replacement
// of that name: only our own hidden names, only of writers that are gone;
// another name's, a live thread's (this one) and foreign names stay.
TEST(ReplaceFile, RemovesWhatDeadWritersOfTheNameLeft) {
  testing::TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid()) + "." + std::to_string(::gettid());
  const std::vector<std::pair<std::string, bool>> planted{
      {".counters.json.new." + dead + "." + dead + ".0", true},
      {".counters.json.new." + dead + "." + dead + ".17", true},
      // Our own process, a thread that is not (or no longer) one of ours.
      {".counters.json.new." + std::to_string(::getpid()) + ".1.0", true},
      {".counters.json.new." + self + ".99", false},
      {".counters.json.new.1.1.0", false},  // init is alive
      {".other.json.new." + dead + "." + dead + ".0", false},
      {".counters.json.new." + dead + ".x.0", false},
      {".counters.json.new." + dead + "." + dead, false},
      {"counters.json.new." + dead + "." + dead + ".0", false},
      {".counters.json.tmp", false},
  };
  for (const auto& [name, stale] : planted) write_file(dir / name, "partial");
  EXPECT_TRUE(files::is_stale_writer_file(planted[0].first));
  EXPECT_FALSE(files::is_stale_writer_file(planted[3].first));

  ASSERT_TRUE(files::replace_file(dir.path(), "counters.json", "{}", 0640));
  EXPECT_EQ(read_file(dir / "counters.json"), "{}");
  for (const auto& [name, stale] : planted) {
    EXPECT_EQ(fs::exists(dir / name), !stale) << name;
  }
}

TEST(DisplayPath, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  EXPECT_EQ(files::display_path("/data/bin/caf\xC3\xA9"), "/data/bin/caf\xC3\xA9");
  EXPECT_EQ(files::display_path("/data/b\xFFn"), "/data/b\xEF\xBF\xBDn");
}

}  // namespace
}  // namespace orvex::platform
