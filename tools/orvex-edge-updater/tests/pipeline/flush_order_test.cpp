// Traces the system calls of one real update and checks the order that
// makes the swap survive a power cut: a bin directory the update created is
// flushed into its parent; the staging file is created fresh (readable
// too, so a signature can be checked over it), made executable and its data
// flushed, all before the rename; the bin directory is flushed after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>

#include "platform/child_process.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

namespace fs = std::filesystem;

// The index of the first line at or after `from` that matches.
std::optional<size_t> find_line(const std::vector<std::string>& lines, size_t from, const std::regex& pattern,
                                std::smatch* match = nullptr) {
  for (size_t i = from; i < lines.size(); ++i) {
    std::smatch local;
    if (std::regex_search(lines[i], local, pattern)) {
      if (match != nullptr) *match = local;
      return i;
    }
  }
  return std::nullopt;
}

std::string regex_escape(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

TEST(FlushOrder, ModeAndDataBeforeRenameDirectoryAfter) {
  testing::TempDir dir;
  const auto probe = platform::run_command({"strace", "-o", "/dev/null", "true"});
  if (!probe || !probe->succeeded()) ORVEX_CANNOT_RUN("strace cannot trace here");

  // Run the no-unit full update of this same executable under strace, one
  // trace file per thread. LeakSanitizer cannot run under a tracer.
  testing::ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=0");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // In a cross build the emulator runs it, and its system calls are the
  // program's, passed through.
  std::vector<std::string> argv = {"strace", "-ff", "-o", (dir / "trace").string(), "-e",
                                   "trace=openat,open,close,fsync,fdatasync,fchmod,mkdir,mkdirat,rename,renameat,renameat2"};
  for (auto& word : testing::program_command(self)) argv.push_back(std::move(word));
  argv.emplace_back("--gtest_filter=UpdateTest.NoUnitBinaryIsInstalledWithoutSystemctlWhenNothingWasInstalled");
  const auto traced = platform::run_command(argv);
  ASSERT_TRUE(traced) << traced.error().one_line();
  ASSERT_TRUE(traced->succeeded()) << traced->stdout_bytes << traced->stderr_bytes;

  // The thread that did the swap.
  std::vector<std::string> lines;
  const std::regex rename_call(R"re(^rename(at2?)?\(.*"([^"]*)/path-planner\.tmp\.[0-9]+", .*"\2/path-planner"(, 0)?\) += 0)re");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    auto candidate = testing::split_lines(testing::read_file(entry.path()));
    if (find_line(candidate, 0, rename_call)) lines = std::move(candidate);
  }
  ASSERT_FALSE(lines.empty()) << "no rename of the staging file was traced";

  std::smatch match;
  std::optional<size_t> dir_opened;
  const auto opened = find_line(
      lines, 0,
      std::regex(R"re(^openat\(AT_FDCWD, "(.*)/path-planner\.tmp\.[0-9]+", O_(?:WRONLY|RDWR)\|O_CREAT\|O_EXCL\|O_NOFOLLOW.*\) += ([0-9]+))re"),
      &match);
  ASSERT_TRUE(opened);
  const std::string bin_dir = match[1];
  const std::string staging_fd = match[2];
  const auto made_executable = find_line(lines, *opened, std::regex("^fchmod\\(" + staging_fd + ", 0755\\) += 0"));
  const auto data_synced = find_line(lines, *opened, std::regex("^f(data)?sync\\(" + staging_fd + "\\) += 0"));
  const auto closed = find_line(lines, *opened, std::regex("^close\\(" + staging_fd + "\\)"));
  const auto renamed = find_line(lines, *opened, rename_call);
  ASSERT_TRUE(made_executable && data_synced && closed && renamed);
  EXPECT_LT(*made_executable, *data_synced);
  EXPECT_LT(*data_synced, *closed);
  EXPECT_LT(*data_synced, *renamed);

  // The test's bin directory did not exist: its new entry is flushed into
  // its parent before anything is written into it.
  const std::string parent = fs::path(bin_dir).parent_path().string();
  const auto made_dir = find_line(lines, 0, std::regex("^mkdir(at)?\\((AT_FDCWD, )?\"" + regex_escape(bin_dir) + "\", .*\\) += 0"));
  ASSERT_TRUE(made_dir) << "the bin directory was not created";
  const auto parent_opened = find_line(
      lines, *made_dir,
      std::regex("^openat\\(AT_FDCWD, \"" + regex_escape(parent) + "\", O_RDONLY.*O_DIRECTORY.*\\) += ([0-9]+)"), &match);
  ASSERT_TRUE(parent_opened) << "the bin directory's parent was not opened after the mkdir";
  const auto parent_synced = find_line(lines, *parent_opened, std::regex("^fsync\\(" + std::string(match[1]) + "\\) += 0"));
  ASSERT_TRUE(parent_synced);
  EXPECT_LT(*parent_synced, *opened);

  // The bin directory is flushed after the rename, through a descriptor
  // opened before it (so the flush cannot fail for want of one).
  std::optional<size_t> dir_synced;
  for (size_t from = 0; !dir_synced; from = *dir_opened + 1) {
    dir_opened = find_line(
        lines, from, std::regex("^openat\\(AT_FDCWD, \"" + regex_escape(bin_dir) + "\", O_RDONLY.*O_DIRECTORY.*\\) += ([0-9]+)"),
        &match);
    if (!dir_opened || *dir_opened > *renamed) break;
    const std::string fd = match[1];
    const auto synced = find_line(lines, *renamed, std::regex("^fsync\\(" + fd + "\\) += 0"));
    const auto closed_before = find_line(lines, *dir_opened, std::regex("^close\\(" + fd + "\\)"));
    if (synced && (!closed_before || *closed_before > *synced)) dir_synced = synced;
  }
  EXPECT_TRUE(dir_synced) << "the bin directory was not flushed after the rename through a descriptor opened before it";

  // The trust anchors are built in: the system's certificate store is never opened.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("/etc/ssl/certs"), std::string::npos) << line;
    EXPECT_EQ(line.find("ca-certificates"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvex::engine
