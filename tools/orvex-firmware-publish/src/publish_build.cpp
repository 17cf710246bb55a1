#include "publish_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <span>

#include "files/durable_file.hpp"
#include "files/file_digest.hpp"
#include "files/unique_fd.hpp"
#include "patch/patch.hpp"
#include "tree_files.hpp"

namespace orvex::publish {

namespace {

using files::display_path;

// A patch is at most about the size of its build.
constexpr std::uint64_t MAX_PATCH_BYTES = MAX_BUILD_BYTES + (std::uint64_t{1} << 20);


// The latest build in the tree, when there is one.
Expected<std::optional<std::string>> read_latest(const PublishTree& tree, std::string_view binary) {
  const std::filesystem::path path = tree.latest_object(binary);
  if (!is_present(path)) return std::optional<std::string>();
  auto bytes = read_whole_file(path.string(), MAX_BUILD_BYTES);
  if (!bytes) return std::move(bytes).error().with_context("cannot read " + display_path(path));
  return std::optional<std::string>(std::move(*bytes));
}

// Whether the patch at `path` turns the build `base_sha256` into `build`,
// in a format the devices read.
bool patch_is_current(const std::filesystem::path& path, std::string_view base_sha256, const NewBuild& build,
                      std::uint32_t patch_format) {
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  auto header = patch::read_patch_header(fd.get());
  return header && header->base_sha256 == base_sha256 && header->result_sha256 == build.sha256 &&
         header->result_size == build.bytes.size() && header->format_version <= patch_format;
}

// The base build `sha256` of the window: the latest build being replaced
// (stored now when it is not yet) or one kept before. Nothing, with a note,
// when a kept build is missing or is not what its name says.
Expected<std::optional<std::string>> window_base(const PublishTree& tree, std::string_view binary,
                                                 const std::string& sha256, const std::optional<std::string>& latest,
                                                 const std::optional<std::string>& latest_sha256,
                                                 std::ostream& notes) {
  const std::filesystem::path kept = tree.kept_build(binary, sha256);
  if (latest_sha256 == sha256) {
    if (!is_present(kept)) {
      if (auto written = write_tree_file(kept, *latest); !written) return std::move(written).error();
    }
    return latest;
  }
  if (!is_present(kept)) {
    notes << "note: " << display_path(kept) << " is missing: no patch from that build\n";
    return std::optional<std::string>();
  }
  auto bytes = read_whole_file(kept.string(), MAX_BUILD_BYTES);
  if (!bytes) return std::move(bytes).error().with_context("cannot read " + display_path(kept));
  if (files::sha256_hex(*bytes) != sha256) {
    notes << "note: " << display_path(kept) << " is not the build its name says: no patch from it\n";
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The bytes of the patch at `path`; a file that is not where a patch can
// be read is an error naming it.
Expected<std::string> read_patch_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path.string(), MAX_PATCH_BYTES);
  if (!bytes) return std::move(bytes).error().with_context("cannot read " + display_path(path));
  return bytes;
}

// Whether the file at `path` holds exactly `build`.
bool holds_build(const std::filesystem::path& path, const NewBuild& build) {
  auto bytes = read_whole_file(path.string(), MAX_BUILD_BYTES);
  return bytes && bytes->size() == build.bytes.size() && files::sha256_hex(*bytes) == build.sha256;
}

// The format version of the patch file at `path`, from its header.
Expected<std::uint32_t> patch_format_of(const std::filesystem::path& path) {
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return errno_error(errno).with_context("cannot read " + display_path(path));
  auto header = patch::read_patch_header(fd.get());
  if (!header) return std::move(header).error().with_context("cannot read " + display_path(path));
  return header->format_version;
}

// The patch of `report` (made or kept under the latest's name) under its
// own name as well, which is never written again once it holds such a
// patch, so its bytes never change under that name; `report` then
// describes that file, as the index names it.
Expected<void> write_addressed_patch(const PublishTree& tree, const NewBuild& build, std::uint32_t patch_format,
                                     PatchReport& report) {
  const std::filesystem::path latest_path = tree.patch(build.binary, report.base_sha256);
  auto format = patch_format_of(latest_path);
  if (!format) return std::move(format).error();
  const std::filesystem::path own_path = tree.addressed_patch(build.binary, report.base_sha256, build.sha256, *format);
  const bool own_current = patch_is_current(own_path, report.base_sha256, build, patch_format);
  auto bytes = read_patch_file(own_current ? own_path : latest_path);
  if (!bytes) return std::move(bytes).error();
  if (!own_current) {
    if (auto written = write_tree_file(own_path, *bytes); !written) return std::move(written).error();
  }
  report.path = tree.relative(own_path);
  report.size = bytes->size();
  report.sha256 = files::sha256_hex(*bytes);
  return {};
}

// The kept builds, patches and temporary files of `binary` that are not in
// `window` (nor the latest build `latest_sha256` itself).
Expected<std::vector<std::filesystem::path>> files_outside(const PublishTree& tree, std::string_view binary,
                                                           const std::vector<std::string>& window,
                                                           const std::string& latest_sha256,
                                                           const std::vector<PatchReport>& patches) {
  const auto in_window = [&](std::string_view sha256) {
    return std::find(window.begin(), window.end(), sha256) != window.end();
  };
  // Hidden temporary names of this binary's files in the tree's top.
  std::string temporary_prefix = ".";
  temporary_prefix += binary;
  temporary_prefix += "-latest.";
  std::vector<std::filesystem::path> doomed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tree.dir(), error)) {
    const std::string name = entry.path().filename().string();
    const std::string base = PublishTree::patch_base(binary, name);
    const bool our_temporary = PublishTree::is_temporary(name) && name.starts_with(temporary_prefix);
    if ((!base.empty() && !in_window(base)) || our_temporary) doomed.push_back(entry.path());
  }
  if (error) return Error(error.message()).with_context("cannot list " + display_path(tree.dir()));
  const std::filesystem::path builds = tree.builds_dir(binary);
  for (const auto& entry : std::filesystem::directory_iterator(builds, error)) {
    const std::string name = entry.path().filename().string();
    const bool kept_build = name.ends_with(".firmware") && is_sha256_hex(name.substr(0, name.size() - 9));
    const bool stays = kept_build && (in_window(name.substr(0, 64)) || name.substr(0, 64) == latest_sha256);
    if ((kept_build && !stays) || PublishTree::is_temporary(name)) doomed.push_back(entry.path());
  }
  if (error) return Error(error.message()).with_context("cannot list " + display_path(builds));
  const std::filesystem::path patches_dir = tree.patches_dir(binary);
  for (const auto& entry : std::filesystem::directory_iterator(patches_dir, error)) {
    const std::string path = tree.relative(entry.path());
    const bool current = std::any_of(patches.begin(), patches.end(), [&](const PatchReport& patch) {
      return patch.path == path;
    });
    if (!current) doomed.push_back(entry.path());
  }
  if (error) return Error(error.message()).with_context("cannot list " + display_path(patches_dir));
  return doomed;
}

}  // namespace

Expected<BuildPlan> plan_build(const PublishTree& tree, const NewBuild& build, const PublishOptions& options,
                               std::ostream& notes) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& binary = build.binary;
  BuildPlan plan;
  BuildReport& report = plan.report;
  report = {binary, build.bytes.size(), build.sha256, FileChange::unchanged, FileChange::none, {}, {}, {}, {}, {}};

  for (const auto& dir : {tree.builds_dir(binary), tree.patches_dir(binary)}) {
    if (auto created = files::create_directories_durably(dir); !created) {
      return std::move(created).error().with_context("cannot create " + display_path(dir));
    }
  }
  auto history = tree.read_history(binary);
  if (!history) return std::move(history).error();
  auto latest = read_latest(tree, binary);
  if (!latest) return std::move(latest).error();
  const std::optional<std::string> latest_sha256 =
      *latest ? std::optional<std::string>(files::sha256_hex(**latest)) : std::nullopt;
  plan.replaces_latest = latest_sha256 != build.sha256;
  const bool replaces_latest = plan.replaces_latest;

  // The window: the build being replaced, then the history, newest first,
  // without the new build itself and without repeats.
  std::vector<std::string> candidates;
  if (latest_sha256 && replaces_latest) candidates.push_back(*latest_sha256);
  candidates.insert(candidates.end(), history->begin(), history->end());
  std::vector<std::string>& window = plan.window;
  for (const std::string& sha256 : candidates) {
    if (window.size() >= options.keep) break;
    if (sha256 == build.sha256 || std::find(window.begin(), window.end(), sha256) != window.end()) continue;
    auto base = window_base(tree, binary, sha256, *latest, latest_sha256, notes);
    if (!base) return std::move(base).error();
    if (!*base) continue;
    window.push_back(sha256);

    // The patches still to make are made later, with every build's, each
    // reading its base again when it starts.
    PatchReport patch{sha256, 0, FileChange::unchanged, {}, {}};
    const std::filesystem::path path = tree.patch(binary, sha256);
    if (patch_is_current(path, sha256, build, options.patch_format)) {
      std::error_code error;
      patch.size = std::filesystem::file_size(path, error);
    } else {
      plan.to_make.push_back({binary + " from " + sha256.substr(0, 8), tree.kept_build(binary, sha256), sha256,
                              (*base)->size(), path, options.patch_format, build.bytes});
      patch.change = FileChange::written;
    }
    report.patches.push_back(std::move(patch));
  }
  plan.history_changes = window != *history;
  plan.took = std::chrono::steady_clock::now() - started;
  return plan;
}

Expected<BuildReport> finish_build(const PublishTree& tree, const NewBuild& build, BuildPlan plan,
                                   std::span<const std::uint64_t> patch_sizes, const PublishOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& binary = build.binary;
  BuildReport report = std::move(plan.report);
  const std::vector<std::string>& window = plan.window;
  const bool replaces_latest = plan.replaces_latest;
  std::size_t next = 0;
  for (PatchReport& patch : report.patches) {
    if (patch.change == FileChange::written && next < patch_sizes.size()) patch.size = patch_sizes[next++];
  }
  for (PatchReport& patch : report.patches) {
    if (auto written = write_addressed_patch(tree, build, options.patch_format, patch); !written) {
      return std::move(written).error();
    }
  }
  if (plan.history_changes) {
    if (auto written = tree.write_history(binary, window); !written) return std::move(written).error();
  }

  // The object the index names, before the index and the latest object.
  const std::filesystem::path addressed = tree.kept_build(binary, build.sha256);
  report.object_path = tree.relative(addressed);
  if (!holds_build(addressed, build)) {
    if (auto written = write_tree_file(addressed, build.bytes); !written) return std::move(written).error();
  }

  // The latest object and its signature come last, so a device never finds
  // a latest build whose patches are not there yet.
  const std::filesystem::path object = tree.latest_object(binary);
  const std::filesystem::path signature = tree.latest_signature(binary);
  const std::string object_name = object.filename().string();
  const bool signature_exists = is_present(signature);
  if (options.signature) {
    const bool current = !replaces_latest && signature_exists && options.signer &&
                         signature_is_current(signature, object_name, build.bytes, *options.signer);
    report.signature = current ? FileChange::unchanged : FileChange::written;
  } else if (signature_exists) {
    // Without a key a new build has no signature: the old one would only
    // make signature-checking devices refuse it.
    report.signature = replaces_latest ? FileChange::removed : FileChange::unchanged;
  }
  if (report.signature == FileChange::removed) {
    if (auto gone = remove_tree_file(signature); !gone) return std::move(gone).error();
    report.removed.push_back(display_path(signature));
  }
  if (replaces_latest) {
    if (auto written = write_tree_file(object, build.bytes); !written) return std::move(written).error();
    report.object = FileChange::written;
  }
  if (report.signature == FileChange::written) {
    if (auto written = write_tree_file(signature, *options.signature); !written) return std::move(written).error();
  }

  auto leaving = files_outside(tree, binary, window, build.sha256, report.patches);
  if (!leaving) return std::move(leaving).error();
  report.leaving = std::move(*leaving);
  report.took = plan.took + (std::chrono::steady_clock::now() - started);
  return report;
}

Expected<void> remove_leaving_files(BuildReport& report) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& path : report.leaving) {
    if (auto gone = remove_tree_file(path); !gone) return std::move(gone).error();
    report.removed.push_back(display_path(path));
    if (std::find(dirs.begin(), dirs.end(), path.parent_path()) == dirs.end()) dirs.push_back(path.parent_path());
  }
  report.leaving.clear();
  for (const auto& dir : dirs) {
    if (auto synced = files::sync_directory(dir); !synced) {
      return std::move(synced).error().with_context("cannot flush " + display_path(dir));
    }
  }
  return {};
}

}  // namespace orvex::publish
