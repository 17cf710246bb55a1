#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "minisign/minisign.hpp"
#include "new_build.hpp"
#include "parallel_patches.hpp"
#include "publish_tree.hpp"

namespace orvex::publish {

// What happened to one file of the tree.
enum class FileChange { written, unchanged, removed, none };

struct PatchReport {
  std::string base_sha256;
  std::uint64_t size = 0;
  FileChange change = FileChange::unchanged;
  std::string path;    // the patch under its own name, relative to the tree
  std::string sha256;  // of the patch file
};

struct BuildReport {
  std::string binary;
  std::uint64_t size = 0;
  std::string sha256;
  FileChange object = FileChange::unchanged;
  FileChange signature = FileChange::none;  // none: unsigned, no signature file
  std::vector<PatchReport> patches;         // newest base first
  std::string object_path;                  // builds/NAME/<sha256>.firmware, relative to the tree
  std::vector<std::string> removed;         // tree paths of files that left the window
  std::vector<std::filesystem::path> leaving;  // files to remove once the index no longer names them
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
// sizes in `patch_sizes`, in the order of `plan.to_make`): the patches'
// addressed names, the history, the build's addressed object, then the
// latest object and its signature. Every file is written under a temporary
// name, flushed and renamed; files that already hold what they should are
// not written again. What left the window is only listed in `leaving`: the
// index before the next one still names some of it, so remove_leaving_files
// removes it after that one is written.
[[nodiscard]] Expected<BuildReport> finish_build(const PublishTree& tree, const NewBuild& build, BuildPlan plan,
                                                 std::span<const std::uint64_t> patch_sizes,
                                                 const PublishOptions& options);

// Removes the files of `report.leaving`, adds them to `report.removed` and
// flushes the directories they were in.
[[nodiscard]] Expected<void> remove_leaving_files(BuildReport& report);

}  // namespace orvex::publish
