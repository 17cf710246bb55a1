// The patches of one publish made at once: never more than --jobs at a
// time, never more memory than the budget, results in order, the first
// failure reported; and the progress line, which only a terminal sees.
#include "parallel_patches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "patch_budget.hpp"

namespace orvex::publish {
namespace {

std::vector<PatchJob> jobs_named(std::size_t count) {
  std::vector<PatchJob> jobs;
  // The number after "job " is how the maker from observing() finds a job's index, so the label's
  // form must stay in step with its substr(4).
  for (std::size_t i = 0; i < count; ++i) jobs.push_back({"job " + std::to_string(i), {}, {}, 0, {}, 1, {}});
  return jobs;
}

// A maker that records how many jobs and how much memory run at once.
struct Observed {
  std::mutex mutex;
  unsigned running = 0;
  unsigned most_running = 0;
  std::uint64_t memory = 0;
  std::uint64_t most_memory = 0;
};

// Jobs with index `failing` or higher return an error; the default SIZE_MAX lets them succeed. The
// maker holds a reference and a span, so `seen` and the memory figures must outlive it.
PatchMaker observing(Observed& seen, std::span<const std::uint64_t> memory, std::size_t failing = SIZE_MAX) {
  return [&seen, memory, failing](const PatchJob& job) -> Expected<std::uint64_t> {
    const std::size_t index = std::stoul(job.label.substr(4));
    {
      // The counters go up and the peaks are taken under one lock, so each peak is a state that
      // really occurred.
      const std::lock_guard lock(seen.mutex);
      ++seen.running;
      seen.memory += memory[index];
      seen.most_running = std::max(seen.most_running, seen.running);
      seen.most_memory = std::max(seen.most_memory, seen.memory);
    }
    // The sleep is outside the lock so that jobs can overlap. Held across it, the lock would keep
    // `running` at 1 and the limits would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::lock_guard lock(seen.mutex);
    --seen.running;
    seen.memory -= memory[index];
    // The counters are already lowered here, so a failing job gives back its share like one that
    // succeeds.
    if (index >= failing) return Error("cannot make " + job.label);
    return 1000 + index;
  };
}

TEST(ParallelPatches, AtMostJobsAtOnceWithinTheMemoryAndInOrder) {
  const struct {
    unsigned jobs;
    std::uint64_t limit;
    std::vector<std::uint64_t> memory;
    unsigned most_running;  // at most
  } cases[] = {
      {3, 1000, {10, 10, 10, 10, 10, 10, 10, 10}, 3},
      {1, 1000, {10, 10, 10, 10}, 1},
      {8, 100, {40, 40, 40, 70, 10, 30, 100, 5}, 8},
      {4, 50, {50, 50, 50}, 1},
  };
  // The third case is bound by memory, not by its 8 jobs: under a limit of 100 two jobs of 40 fit
  // together but a third does not, and the job of 100 must run alone. In the last case each job
  // fills the limit of 50, so one runs at a time despite 4 allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.limit) + " bytes");
    const auto jobs = jobs_named(c.memory.size());
    Observed seen;
    std::ostringstream silent;
    ProgressLine progress(silent, false);
    auto sizes = run_bounded(jobs, c.memory, {c.jobs, c.limit}, progress, observing(seen, c.memory));
    ASSERT_TRUE(sizes.has_value()) << sizes.error().one_line();
    std::vector<std::uint64_t> expected;
    // The maker returns 1000 plus the index, so sizes stored in order of completion instead of job
    // order would show up here.
    for (std::size_t i = 0; i < jobs.size(); ++i) expected.push_back(1000 + i);
    EXPECT_EQ(*sizes, expected);
    // Only upper bounds are checked; how many jobs really overlap depends on the scheduler.
    EXPECT_LE(seen.most_running, c.most_running);
    EXPECT_LE(seen.most_memory, c.limit);
    EXPECT_EQ(silent.str(), "");
  }
}

TEST(ParallelPatches, TheFirstFailureIsReportedAndNoJobStartsAfterIt) {
  const auto jobs = jobs_named(20);
  const std::vector<std::uint64_t> memory(jobs.size(), 1);
  Observed seen;
  std::ostringstream silent;
  ProgressLine progress(silent, false);
  std::atomic<unsigned> calls = 0;
  const PatchMaker failing_from_two = observing(seen, memory, 2);
  auto sizes = run_bounded(jobs, memory, {2, 100}, progress, [&](const PatchJob& job) {
    ++calls;
    return failing_from_two(job);
  });
  ASSERT_FALSE(sizes.has_value());
  // Job 3 fails too if it starts, and may finish before job 2, but the error reported must be that
  // of job 2.
  EXPECT_EQ(sizes.error().one_line(), "cannot make job 2");
  // Two jobs run at once, so jobs 0 to 3 may have started by the time job 2 fails. The bound
  // allows one call more than that, far from the 20 there are.
  EXPECT_LT(calls.load(), 6U);
}

TEST(ParallelPatches, APatchLargerThanTheBudgetIsRefusedBeforeAnyIsMade) {
  const std::uint64_t build = 50 * 1024 * 1024;
  // These paths do not exist, so an error about memory, not about a missing file, shows that the
  // budget is checked before the bases are read.
  std::vector<PatchJob> jobs{{"small", "/nonexistent/small", {}, 1000, "/nonexistent/small.patch", 1, "\x7f" "ELF"},
                             {"large", "/nonexistent/large", {}, build, "/nonexistent/large.patch", 1, "\x7f" "ELF"}};
  std::ostringstream silent;
  ProgressLine progress(silent, false);
  bool written = false;
  // One byte less than the large patch's estimate. The difference vanishes in rounding, which is
  // why the message shows 548 MiB twice.
  auto sizes = make_patches(jobs, {4, patch_memory_estimate(build, 4) - 1}, progress,
                            [&](const std::filesystem::path&, std::string_view) -> Expected<void> {
                              written = true;
                              return {};
                            });
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().one_line(), "making the patch /nonexistent/large.patch takes about 548 MiB, more than the "
                                      "548 MiB the memory budget leaves for patches (--memory)");
  EXPECT_FALSE(written);
}

TEST(ProgressLine, RedrawsOneLineOnATerminalAndNothingElsewhere) {
  std::ostringstream terminal;
  ProgressLine on(terminal, true, 72);
  on.draw(1, 3, {"chart-server from 1c7b101d"}, std::chrono::milliseconds(2500));
  // At a width of 72 the line is cut to 69 characters and three dots, exactly 72 in all; the
  // escape sequence before it does not count.
  on.draw(2, 3, {"chart-server from 1c7b101d", "path-planner from ab607513"}, std::chrono::seconds(4));
  on.clear();
  // With the line already erased, a second clear writes nothing: the expected text ends in a
  // single erase.
  on.clear();
  EXPECT_EQ(terminal.str(),
            "\r\033[KMaking patches: 1 of 3 done, 2 s; now chart-server from 1c7b101d"
            "\r\033[KMaking patches: 2 of 3 done, 4 s; now chart-server from 1c7b101d, pat..."
            "\r\033[K");

  std::ostringstream log;
  ProgressLine off(log, false);
  off.draw(1, 3, {"chart-server from 1c7b101d"}, std::chrono::seconds(1));
  off.clear();
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace orvex::publish
