// The state directory under concurrent writers: one-shot runs side by side,
// or a one-shot run beside the server, write the same records.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/records/state_store.hpp"
#include "support/testing.hpp"

namespace orvex::engine {
namespace {

namespace fs = std::filesystem;
using orvex::testing::read_file;
using orvex::testing::TempDir;

constexpr int WRITES = 200;

// Each writer's text is long enough that a torn file would show.
std::string text_of(int writer) { return std::string(4096, static_cast<char>('a' + writer)) + "\n"; }

// Prepares the directory and writes the one record WRITES times; the number
// of failures.
int write_repeatedly(const fs::path& dir, int writer) {
  const StateStore store(dir);
  int failures = 0;
  for (int i = 0; i < WRITES; ++i) {
    if (!store.prepare() || !store.write("path-planner.last-update.json", text_of(writer))) ++failures;
  }
  return failures;
}

// Threads of this process and other processes write one record of a state
// directory none of them has made yet: none fails, the record is one
// writer's whole text, and no writer's hidden file is left behind.
TEST(StateStore, ConcurrentWritersAllSucceedAndTheLastWins) {
  TempDir root;
  const fs::path dir = root / "state";
  constexpr int PROCESSES = 3;
  constexpr int THREADS = 3;

  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(write_repeatedly(dir, p) == 0 ? 0 : 1);
    children.push_back(child);
  }
  std::vector<int> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] { failures[static_cast<std::size_t>(t)] = write_repeatedly(dir, PROCESSES + t); });
  }
  for (auto& thread : threads) thread.join();
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process saw an error";
  }
  for (const int count : failures) EXPECT_EQ(count, 0);

  const std::string record = read_file(dir / "path-planner.last-update.json");
  bool whole = false;
  for (int writer = 0; writer < PROCESSES + THREADS; ++writer) whole = whole || record == text_of(writer);
  EXPECT_TRUE(whole) << record.size() << " bytes";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"path-planner.last-update.json"});
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0750));
}

// usable() tells what prepare() would, without making anything.
// What cut-off writers left of any record, one never written again
// included, goes when the directory is prepared; a live writer's stays.
TEST(StateStore, PrepareRemovesWhatDeadWritersLeft) {
  TempDir dir;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  const std::string dead = std::to_string(gone) + "." + std::to_string(gone) + ".0";
  const std::string live = std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".5";
  for (const std::string& name : std::vector<std::string>{".chart-server.intent.json.new." + dead,
                                                           ".counters.json.new." + live, "keep.json"}) {
    orvex::testing::write_file(dir / name, "{");
  }
  ASSERT_TRUE(StateStore(dir.path()).prepare());
  EXPECT_FALSE(fs::exists(dir / (".chart-server.intent.json.new." + dead)));
  EXPECT_TRUE(fs::exists(dir / (".counters.json.new." + live)));
  EXPECT_TRUE(fs::exists(dir / "keep.json"));
}

TEST(StateStore, UsableNamesWhyWithoutCreating) {
  TempDir root;
  orvex::testing::write_file(root / "file", "x");
  fs::create_directory(root / "read-only");
  fs::permissions(root / "read-only", fs::perms(0555));
  const bool privileged = ::geteuid() == 0;
  struct Case {
    fs::path dir;
    std::string error;  // empty: usable
  };
  const std::vector<Case> cases{
      {root / "missing" / "state", ""},
      {root / "file" / "state", "cannot create state directory " + (root / "file" / "state").string() +
                                    ": Not a directory"},
      {root / "file", "state directory " + (root / "file").string() + " is not usable: not a directory"},
      {root / "read-only", privileged ? "" : "state directory " + (root / "read-only").string() +
                                                 " is not writable: Permission denied"},
      {root / "read-only" / "state", privileged ? "" : "cannot create state directory " +
                                                           (root / "read-only" / "state").string() +
                                                           ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const auto usable = StateStore(c.dir).usable();
    EXPECT_EQ(usable ? std::string() : usable.error().one_line(), c.error);
  }
  EXPECT_FALSE(fs::exists(root / "missing"));
  fs::permissions(root / "read-only", fs::perms(0755));
}

}  // namespace
}  // namespace orvex::engine
