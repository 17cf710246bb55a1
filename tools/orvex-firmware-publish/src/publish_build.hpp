#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "new_build.hpp"
#include "minisign/minisign.hpp"
#include "parallel_patches.hpp"
#include "publish_tree.hpp"

namespace orvex::publish {

// What happened to one file of the tree.
enum class FileChange { written, unchanged, removed, none };

struct PatchReport {
  std::string base_sha256;
  std::uint64_t size = 0;
  FileChange change = FileChange::unchanged;
};

struct BuildReport {
  std::string binary;
  std::uint64_t size = 0;
  std::string sha256;
  FileChange object = FileChange::unchanged;
  FileChange signature = FileChange::none;  // none: unsigned, no signature file
  std::vector<PatchReport> patches;         // newest base first
  std::vector<std::string> removed;         // tree paths of files that left the window
  std::chrono::steady_clock::duration took{};
};

struct PublishOptions {
  // How many earlier builds to keep, with a patch from each.
  std::size_t keep = 5;
  // With a key: the signature file made for this build, and the key's public
  // half, which tells whether the signature already in the tree is still
  // good (then it is kept, and its time with it).
  std::optional<std::string> signature;
  std::optional<minisign::MinisignPublicKey> signer;
  // How the window's patches are made: at once, within a memory budget.
  PatchLimits patch_limits{1, UINT64_MAX};
  ProgressLine* progress = nullptr;  // nothing: no progress line
  std::uint32_t patch_format = 1;    // the newest patch format version the devices read
};

// The trusted comment of a build's signature, as the updater's version
// floor and object name checks read it.
[[nodiscard]] std::string signature_comment(std::string_view object_name, std::uint64_t unix_seconds);

// One build's publish up to its patches: its window of earlier builds,
// the report so far (the sizes of the patches still to make are 0) and
// those patches, to be made with the other builds' patches.
struct BuildPlan {
  BuildReport report;
  std::vector<std::string> window;  // newest first
  std::vector<PatchJob> to_make;    // the reports' patches marked written, in order; results in the build
  bool replaces_latest = false;
  bool history_changes = false;
  std::chrono::steady_clock::duration took{};
};

// Plans publishing `build` as its binary's latest in `tree`: reads the
// latest build and the history, stores the latest build among the kept
// ones when it is not yet, and lists the patches to make. Nothing a device
// fetches changes. The caller holds the tree's lock. Notes (a kept build
// that is missing or damaged) go to `notes`.
[[nodiscard]] Expected<BuildPlan> plan_build(const PublishTree& tree, const NewBuild& build,
                                             const PublishOptions& options, std::ostream& notes);

// Finishes publishing `build` once the patches of `plan` are made (their
// sizes in `patch_sizes`, in the order of `plan.to_make`): writes the
// history, then the latest object and its signature, then removes what
// left the window. Every file is written under a temporary name, flushed
// and renamed; files that already hold what they should are not written
// again.
[[nodiscard]] Expected<BuildReport> finish_build(const PublishTree& tree, const NewBuild& build, BuildPlan plan,
                                                 std::span<const std::uint64_t> patch_sizes,
                                                 const PublishOptions& options);

}  // namespace orvex::publish
