/*
 * Publishes several builds in three passes: plan each one, make all their patches in one shared
 * run, then finish them one by one. Jobs are joined in build order, and the sizes come back in
 * that order, which lets each build find its own.
 */
#include "publish_all.hpp"

#include <chrono>
#include <iostream>

#include "tree_files.hpp"

namespace orvex::publish {

PublishOutcome publish_builds(const PublishTree& tree, std::span<const NewBuild> builds,
                              std::span<const PublishOptions> options, std::ostream& notes) {
  PublishOutcome outcome;
  if (builds.empty()) return outcome;
  // Hands over the whole outcome, so the reports of builds already finished go out with the error.
  const auto failed = [&](Error error, const NewBuild& build) {
    outcome.failure = std::move(error).with_context("cannot publish " + build.binary);
    return std::move(outcome);
  };

  std::vector<BuildPlan> plans;
  std::vector<PatchJob> jobs;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    auto plan = plan_build(tree, builds[i], options[i], notes);
    if (!plan) return failed(std::move(plan).error(), builds[i]);
    jobs.insert(jobs.end(), plan->to_make.begin(), plan->to_make.end());
    plans.push_back(std::move(*plan));
  }

  const auto patches_started = std::chrono::steady_clock::now();
  ProgressLine silent(std::cerr, false);
  // The first build's options speak for the shared run; the early return for no builds makes index
  // 0 valid.
  ProgressLine& progress = options[0].progress != nullptr ? *options[0].progress : silent;
  auto sizes = make_patches(jobs, options[0].patch_limits, progress, write_tree_file);
  if (!sizes) {
    // The failing patch names its build; none of them is published.
    outcome.failure = std::move(sizes).error().with_context("nothing was published");
    return outcome;
  }
  const auto patches_took = std::chrono::steady_clock::now() - patches_started;

  std::size_t first = 0;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const std::size_t count = plans[i].to_make.size();
    // With 2, 0 and 3 patches to make, the builds get sizes 0 to 1, none, and 2 to 4. The count is
    // taken before the plan is moved into finish_build.
    const std::span<const std::uint64_t> own(sizes->data() + first, count);
    first += count;
    // A build's time counts the shared patch making when it had patches.
    if (count > 0) plans[i].took += patches_took;
    auto report = finish_build(tree, builds[i], std::move(plans[i]), own, options[i]);
    if (!report) return failed(std::move(report).error(), builds[i]);
    outcome.reports.push_back(std::move(*report));
  }
  return outcome;
}

}  // namespace orvex::publish
