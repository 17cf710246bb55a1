/*
 * Turns patch jobs into written patch files on a bounded number of threads. make_patches estimates
 * each job's memory, sorts the jobs and hands them to run_bounded, whose workers take them in that
 * order and call back into make_one. The workers and the calling thread meet in one Shared, whose
 * condition variable is notified at each start and finish. The calling thread only draws and
 * waits; once the workers are joined it gathers the results, which make_patches puts back in the
 * caller's order.
 */
#include "parallel_patches.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "new_build.hpp"
#include "patch/make_options.hpp"
#include "patch/patch.hpp"
#include "patch_budget.hpp"
#include "files/durable_file.hpp"
#include "files/file_digest.hpp"

namespace orvex::publish {

namespace {

using files::display_path;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the base, makes the patch and writes it; the base and the patch
// are let go before returning.
Expected<std::uint64_t> make_one(const PatchJob& job, const PatchFileWriter& write) {
  auto base = read_whole_file(job.base.string(), MAX_BUILD_BYTES);
  if (!base) return std::move(base).error().with_context("cannot read " + display_path(job.base));
  // The job was planned from an earlier read of this file. A patch made from other bytes would not
  // fit the base that the job names.
  if (files::sha256_hex(*base) != job.base_sha256) {
    return Error(display_path(job.base) + " changed while the patches were made");
  }
  auto made = patch::make_patch_with(bytes_of(*base), bytes_of(job.result), {.format_version = job.format_version});
  if (!made) return std::move(made).error().with_context("cannot make the patch " + display_path(job.output));
  const std::string_view made_bytes(reinterpret_cast<const char*>(made->data()), made->size());
  if (auto written = write(job.output, made_bytes); !written) return std::move(written).error();
  return made->size();
}

// What the threads share, under `mutex`.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // Also the number of jobs started, so `done` equals it exactly when none is running.
  std::size_t next = 0;  // the next job to start, in order
  std::size_t done = 0;
  std::uint64_t memory_in_use = 0;
  bool failed = false;
  std::vector<std::optional<std::string>> running;  // label of each job while it runs
  // Indexed like the jobs; a slot stays empty until its job finishes.
  std::vector<std::optional<Expected<std::uint64_t>>> results;
};

}  // namespace

Expected<std::vector<std::uint64_t>> make_patches(std::span<const PatchJob> jobs, const PatchLimits& limits,
                                                  ProgressLine& progress, const PatchFileWriter& write) {
  std::vector<std::uint64_t> estimates;
  for (const PatchJob& job : jobs) {
    estimates.push_back(patch_memory_estimate(job.base_size, job.result.size()));
    // A job over the limit would never meet the wait condition in run_bounded, even with nothing
    // else running, and the workers would wait forever.
    if (estimates.back() > limits.memory) {
      return Error("making the patch " + display_path(job.output) + " takes about " +
                   mebibytes_text(estimates.back()) + ", more than the " + mebibytes_text(limits.memory) +
                   " the memory budget leaves for patches (--memory)");
    }
  }
  // Largest first: the time a patch takes grows with its builds' sizes.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not jobs, so the way back to the caller's order is kept; equal estimates keep
  // their given order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return estimates[a] > estimates[b]; });
  std::vector<PatchJob> ordered;
  std::vector<std::uint64_t> ordered_estimates;
  for (const std::size_t i : order) {
    ordered.push_back(jobs[i]);
    ordered_estimates.push_back(estimates[i]);
  }
  auto sizes = run_bounded(ordered, ordered_estimates, limits, progress,
                           [&](const PatchJob& job) { return make_one(job, write); });
  if (!sizes) return std::move(sizes).error();
  std::vector<std::uint64_t> in_order(jobs.size());
  // Estimates of 60, 200 and 100 give the order 1, 2, 0, so the first size returned goes to job 1.
  for (std::size_t i = 0; i < order.size(); ++i) in_order[order[i]] = (*sizes)[i];
  return in_order;
}

Expected<std::vector<std::uint64_t>> run_bounded(std::span<const PatchJob> jobs, std::span<const std::uint64_t> memory,
                                                 const PatchLimits& limits, ProgressLine& progress,
                                                 const PatchMaker& make) {
  if (jobs.empty()) return std::vector<std::uint64_t>();
  Shared shared;
  shared.running.resize(jobs.size());
  shared.results.resize(jobs.size());
  const auto worker = [&] {
    std::unique_lock lock(shared.mutex);
    for (;;) {
      // Jobs start in order; the next one waits until its memory is free.
      shared.changed.wait(lock, [&] {
        // The end test comes first because `memory[shared.next]` would then be out of range. With
        // a limit of 100 and 60 in use, a next job of 50 waits, and a later one of 30 does not
        // overtake it.
        return shared.failed || shared.next == jobs.size() ||
               shared.memory_in_use + memory[shared.next] <= limits.memory;
      });
      if (shared.failed || shared.next == jobs.size()) return;
      const std::size_t index = shared.next++;
      shared.memory_in_use += memory[index];
      shared.running[index] = jobs[index].label;
      // Wakes the drawing thread to show the label, and waiting workers to test the job that is
      // now next.
      shared.changed.notify_all();
      // The job runs unlocked so that others can start or finish meanwhile; `index` was claimed
      // under the lock, so no other worker takes it.
      lock.unlock();
      Expected<std::uint64_t> made = make(jobs[index]);
      lock.lock();
      shared.memory_in_use -= memory[index];
      shared.running[index].reset();
      // `made` is tested before the next line moves it away.
      shared.failed = shared.failed || !made;
      shared.results[index] = std::move(made);
      ++shared.done;
      shared.changed.notify_all();
    }
  };

  const auto started = std::chrono::steady_clock::now();
  // Zero jobs counts as one thread, and 8 allowed threads for 3 jobs gives 3.
  const std::size_t thread_count = std::min<std::size_t>(std::max(limits.jobs, 1U), jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) threads.emplace_back(worker);
  {
    // This thread draws: at every start and finish, and each second.
    std::unique_lock lock(shared.mutex);
    for (;;) {
      std::vector<std::string> running;
      for (const auto& label : shared.running) {
        if (label) running.push_back(*label);
      }
      // After a failure this still waits for the jobs already running: with 3 of 10 started, it
      // ends when `done` reaches 3.
      const bool over = shared.done == shared.next && (shared.failed || shared.next == jobs.size());
      if (over) break;
      progress.draw(shared.done, jobs.size(), running, std::chrono::steady_clock::now() - started);
      shared.changed.wait_for(lock, std::chrono::seconds(1));
    }
  }
  // Joined after the lock is released, since a worker needs the mutex to see that it should
  // return.
  for (std::thread& thread : threads) thread.join();
  progress.clear();

  std::vector<std::uint64_t> sizes;
  // Slots are in start order, so the error returned is that of the earliest job started, not of
  // the first to fail.
  for (auto& made : shared.results) {
    if (!made) continue;  // never started, after a failure
    if (!*made) return std::move(*made).error();
    sizes.push_back(**made);
  }
  return sizes;
}

}  // namespace orvex::publish
