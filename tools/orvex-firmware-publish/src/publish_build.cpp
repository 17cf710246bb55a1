#include "publish_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <span>

#include "patch/patch.hpp"
#include "files/durable_file.hpp"
#include "files/file_digest.hpp"
#include "files/unique_fd.hpp"

namespace orvex::publish {

namespace {

using files::display_path;

constexpr std::string_view TIMESTAMP_FIELD = "timestamp:";
constexpr std::string_view FILE_FIELD = "\tfile:";
// A signature file is a few hundred bytes.
constexpr std::uint64_t MAX_SIGNATURE_BYTES = 4096;

bool is_present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

Expected<void> remove_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error) {
    return Error(error.message()).with_context("cannot remove " + display_path(path));
  }
  return {};
}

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

// Whether the signature file at `path` is one this publisher would write
// for `build` with `signer`: over these bytes, by that key, its trusted
// comment exactly "timestamp:<seconds>\tfile:<object>".
bool signature_is_current(const std::filesystem::path& path, std::string_view object_name, const NewBuild& build,
                          const minisign::MinisignPublicKey& signer) {
  auto text = read_whole_file(path.string(), MAX_SIGNATURE_BYTES);
  if (!text) return false;
  auto signature = minisign::parse_minisign_signature(*text);
  if (!signature || signature->algorithm != minisign::MinisignAlgorithm::ed25519_blake2b512) return false;
  std::string_view comment = signature->trusted_comment;
  if (!comment.starts_with(TIMESTAMP_FIELD)) return false;
  comment.remove_prefix(TIMESTAMP_FIELD.size());
  const std::size_t digits = comment.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  if (comment.substr(digits) != std::string(FILE_FIELD) + std::string(object_name)) return false;
  return bool(minisign::verify_minisign_signature(build.bytes, *signature, std::span(&signer, 1)));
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

// Removes the kept builds, patches and temporary files of `binary` that are
// not in `window`; returns their paths.
Expected<std::vector<std::string>> remove_outside(const PublishTree& tree, std::string_view binary,
                                                  const std::vector<std::string>& window) {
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
    if ((kept_build && !in_window(name.substr(0, 64))) || PublishTree::is_temporary(name)) {
      doomed.push_back(entry.path());
    }
  }
  if (error) return Error(error.message()).with_context("cannot list " + display_path(builds));

  std::vector<std::string> removed;
  for (const auto& path : doomed) {
    if (auto gone = remove_file(path); !gone) return std::move(gone).error();
    removed.push_back(display_path(path));
  }
  if (!removed.empty()) {
    for (const auto& dir : {tree.dir(), builds}) {
      if (auto synced = files::sync_directory(dir); !synced) {
        return std::move(synced).error().with_context("cannot flush " + display_path(dir));
      }
    }
  }
  return removed;
}

}  // namespace

std::string signature_comment(std::string_view object_name, std::uint64_t unix_seconds) {
  return std::string(TIMESTAMP_FIELD) + std::to_string(unix_seconds) + std::string(FILE_FIELD) +
         std::string(object_name);
}

Expected<BuildPlan> plan_build(const PublishTree& tree, const NewBuild& build, const PublishOptions& options,
                               std::ostream& notes) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& binary = build.binary;
  BuildPlan plan;
  plan.report = {binary, build.bytes.size(), build.sha256, FileChange::unchanged, FileChange::none, {}, {}, {}};

  if (auto created = files::create_directories_durably(tree.builds_dir(binary)); !created) {
    return std::move(created).error().with_context("cannot create " + display_path(tree.builds_dir(binary)));
  }
  auto history = tree.read_history(binary);
  if (!history) return std::move(history).error();
  auto latest = read_latest(tree, binary);
  if (!latest) return std::move(latest).error();
  const std::optional<std::string> latest_sha256 =
      *latest ? std::optional<std::string>(files::sha256_hex(**latest)) : std::nullopt;
  plan.replaces_latest = latest_sha256 != build.sha256;

  // The window: the build being replaced, then the history, newest first,
  // without the new build itself and without repeats.
  std::vector<std::string> candidates;
  if (latest_sha256 && plan.replaces_latest) candidates.push_back(*latest_sha256);
  candidates.insert(candidates.end(), history->begin(), history->end());
  for (const std::string& sha256 : candidates) {
    if (plan.window.size() >= options.keep) break;
    if (sha256 == build.sha256 || std::find(plan.window.begin(), plan.window.end(), sha256) != plan.window.end()) {
      continue;
    }
    auto base = window_base(tree, binary, sha256, *latest, latest_sha256, notes);
    if (!base) return std::move(base).error();
    if (!*base) continue;
    plan.window.push_back(sha256);

    // The patches still to make are made later, with every build's, each
    // reading its base again when it starts.
    PatchReport patch{sha256, 0, FileChange::unchanged};
    const std::filesystem::path path = tree.patch(binary, sha256);
    if (patch_is_current(path, sha256, build, options.patch_format)) {
      std::error_code error;
      patch.size = std::filesystem::file_size(path, error);
    } else {
      plan.to_make.push_back({binary + " from " + sha256.substr(0, 8), tree.kept_build(binary, sha256), sha256,
                              (*base)->size(), path, options.patch_format, build.bytes});
      patch.change = FileChange::written;
    }
    plan.report.patches.push_back(std::move(patch));
  }
  plan.history_changes = plan.window != *history;
  plan.took = std::chrono::steady_clock::now() - started;
  return plan;
}

Expected<BuildReport> finish_build(const PublishTree& tree, const NewBuild& build, BuildPlan plan,
                                   std::span<const std::uint64_t> patch_sizes, const PublishOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& binary = build.binary;
  BuildReport report = std::move(plan.report);
  std::size_t next = 0;
  for (PatchReport& patch : report.patches) {
    if (patch.change == FileChange::written && next < patch_sizes.size()) patch.size = patch_sizes[next++];
  }
  if (plan.history_changes) {
    if (auto written = tree.write_history(binary, plan.window); !written) return std::move(written).error();
  }

  // The latest object and its signature come last, so a device never finds
  // a latest build whose patches are not there yet.
  const bool replaces_latest = plan.replaces_latest;
  const std::filesystem::path object = tree.latest_object(binary);
  const std::filesystem::path signature = tree.latest_signature(binary);
  const std::string object_name = object.filename().string();
  const bool signature_exists = is_present(signature);
  if (options.signature) {
    const bool current = !replaces_latest && signature_exists && options.signer &&
                         signature_is_current(signature, object_name, build, *options.signer);
    report.signature = current ? FileChange::unchanged : FileChange::written;
  } else if (signature_exists) {
    // Without a key a new build has no signature: the old one would only
    // make signature-checking devices refuse it.
    report.signature = replaces_latest ? FileChange::removed : FileChange::unchanged;
  }
  if (report.signature == FileChange::removed) {
    if (auto gone = remove_file(signature); !gone) return std::move(gone).error();
    report.removed.push_back(display_path(signature));
  }
  if (replaces_latest) {
    if (auto written = write_tree_file(object, build.bytes); !written) return std::move(written).error();
    report.object = FileChange::written;
  }
  if (report.signature == FileChange::written) {
    if (auto written = write_tree_file(signature, *options.signature); !written) return std::move(written).error();
  }

  auto removed = remove_outside(tree, binary, plan.window);
  if (!removed) return std::move(removed).error();
  report.removed.insert(report.removed.end(), removed->begin(), removed->end());
  report.took = plan.took + (std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace orvex::publish
