/*
 * Carries one command from its parsed arguments to an exit status. A publish first does what can
 * fail without touching the tree: it reads the builds, unlocks the key, signs the builds and works
 * out the patch limits. It then takes the lock, reads the current index, publishes the builds,
 * settles the index and at last removes the files that left. The two index-only commands share a
 * shorter path that reads the index under the same lock and derives the next one from it. `now` is
 * read once per run, so signatures and index carry the same time.
 */
#include "entry.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "common/utc_text.hpp"
#include "cli.hpp"
#include "files/durable_file.hpp"
#include "files/file_lock.hpp"
#include "index_step.hpp"
#include "new_build.hpp"
#include "next_index.hpp"
#include "password.hpp"
#include "patch_budget.hpp"
#include "progress_line.hpp"
#include "publish_all.hpp"
#include "publish_build.hpp"
#include "publish_tree.hpp"
#include "report_table.hpp"
#include "signing/minisign_secret_key.hpp"
#include "signing/minisign_signing.hpp"
#include "tree_files.hpp"

namespace orvex::publish {

namespace {

constexpr int FAILED = 1;

// Gives status 1 after printing the report, so a caller can return it directly. Mistakes in the
// command line go through usage_error and give 2 instead.
int failed(const Error& error, std::ostream& err) {
  err << error.report();
  return FAILED;
}

// The password is handed over as a callback, so asking for it is left to the key reader. The
// lambda refers to `settings` and must not be kept beyond this call.
Expected<signing::MinisignSecretKey> unlock_key(const std::string& key_path, const PublishSettings& settings) {
  return signing::read_minisign_secret_key(key_path,
                                            [&settings] { return read_key_password(settings.password_file); });
}

// Signs every build at `now`, before any file is written.
Expected<std::vector<std::string>> sign_builds(const signing::MinisignSecretKey& key,
                                               const std::vector<NewBuild>& builds, std::uint64_t now) {
  // Kept in the order of `builds`, because publish() pairs the two by position. One failed
  // signature drops the whole list.
  std::vector<std::string> signatures;
  for (const NewBuild& build : builds) {
    const std::string object = latest_object_name(build.binary);
    auto signature =
        signing::sign_minisign_prehashed(key, build.bytes, signature_comment(object, now), untrusted_comment(key));
    if (!signature) return std::move(signature).error().with_context("cannot sign " + object);
    signatures.push_back(std::move(*signature));
  }
  return signatures;
}

// Holds the tree's lock, waiting (and saying so) while another publisher
// has it.
Expected<files::FileLock> lock_tree(const PublishTree& tree, std::ostream& err) {
  // The lock file's directory is created first, so a first publish into a directory that does not
  // exist yet can still take the lock.
  const std::filesystem::path lock = tree.lock_file();
  if (auto created = files::create_directories_durably(lock.parent_path()); !created) {
    return std::move(created).error().with_context("cannot create " + files::display_path(lock.parent_path()));
  }
  auto taken = files::FileLock::acquire_saying(lock, [&] {
    err << "Waiting for another publisher to finish with " << files::display_path(tree.dir()) << "...\n";
  });
  if (!taken) return std::move(taken).error().with_context("cannot lock " + files::display_path(lock));
  return taken;
}

// Says when --rollout does not apply: a build the index already lists
// keeps its rollout.
void note_kept_rollouts(const std::optional<TreeIndex>& previous, const std::vector<NewBuild>& builds,
                        std::ostream& err) {
  if (!previous) return;
  for (const NewBuild& build : builds) {
    const auto listed = previous->index.binaries.find(build.binary);
    // A listed name with another hash is a new build and does take the --rollout share, so it gets
    // no note. This test has to agree with the one in index_after_publish.
    if (listed == previous->index.binaries.end() || listed->second.sha256 != build.sha256) continue;
    err << "note: " << build.binary << " is already published: it keeps its rollout (" << listed->second.rollout_id
        << ", " << rollout_percent_text(listed->second.rollout) << " %); --set-rollout changes it\n";
  }
}

int publish(const PublishArgs& args, const std::string& program_name, const PublishSettings& settings,
            std::uint64_t now, std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  // A bad NAME=FILE is an error in the command line, so it ends with the usage line and status 2
  // before a file is opened.
  auto arguments = parse_build_arguments(args.builds);
  if (!arguments) return usage_error(program_name, arguments.error().one_line(), err);

  // Every input is read and checked before anything is written.
  std::vector<NewBuild> builds;
  // The builds are held in memory together, each up to MAX_BUILD_BYTES, in the order of the
  // command line.
  for (const BuildArgument& argument : *arguments) {
    auto build = read_new_build(argument);
    if (!build) return failed(build.error().with_context("nothing was published"), err);
    builds.push_back(std::move(*build));
  }
  // The key stays unlocked (in secret memory) until the index is signed,
  // the last thing written that needs it.
  std::optional<signing::MinisignSecretKey> key;
  std::vector<std::string> signatures;
  if (args.key) {
    auto unlocked = unlock_key(*args.key, settings);
    if (!unlocked) return failed(unlocked.error().with_context("nothing was published"), err);
    key.emplace(std::move(*unlocked));
    // Signing comes before the lock, so a key that fails leaves the tree untouched and other
    // publishers are not kept waiting for a password.
    auto signed_builds = sign_builds(*key, builds, now);
    if (!signed_builds) return failed(signed_builds.error().with_context("nothing was published"), err);
    signatures = std::move(*signed_builds);
  }

  auto patch_limits = patch_limits_for(args.jobs, args.memory, builds);
  if (!patch_limits) return failed(patch_limits.error().with_context("nothing was published"), err);
  ProgressLine progress(err, is_terminal_stderr(err));

  const PublishTree tree(args.dir);
  // `lock` lives until publish returns, so the removal of old files at the end is covered too.
  auto lock = lock_tree(tree, err);
  if (!lock) return failed(lock.error(), err);
  // Read only once the lock is held: a publisher this one waited for may just have written a newer
  // index.
  auto previous = read_tree_index(tree);
  if (!previous) return failed(previous.error().with_context("nothing was published"), err);
  if (args.rollout) note_kept_rollouts(*previous, builds, err);

  std::vector<PublishOptions> options;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    // The fields are given by position, so their order here must follow PublishOptions.
    options.push_back({args.keep, {}, key ? std::optional(key->public_key()) : std::nullopt, *patch_limits,
                       &progress, args.patch_format});
    // Without a key `signatures` is empty, so it may be indexed only when a key was given.
    if (args.key) options.back().signature = signatures[i];
  }
  PublishOutcome outcome = publish_builds(tree, builds, options, err);
  std::vector<BuildReport>& reports = outcome.reports;
  // The builds that were finished are still reported. Returning here skips both the index and the
  // removals, so the index from before stays and the files leaving the window are not removed.
  if (outcome.failure) {
    if (!reports.empty()) out << report_table(reports, std::chrono::steady_clock::now() - started);
    return failed(*outcome.failure, err);
  }

  // The share, every device unless --rollout says otherwise, reaches only builds that the previous
  // index does not list with the same hash.
  const ReleaseIndex next = index_after_publish(previous->has_value() ? std::optional((*previous)->index) : std::nullopt,
                                                reports, args.rollout.value_or(FULL_ROLLOUT), now, args.expires_in_days);
  // Publishing the same builds again may leave the index as it is; the key is gone after this call
  // either way.
  auto index = settle_index(tree, *previous, next, key, now, /*even_if_same=*/false);
  if (!index) return failed(index.error().with_context("cannot write the index"), err);
  // What left the window goes only now: the index before still named it.
  for (BuildReport& report : reports) {
    // This runs also when the index was left unchanged. A failure here returns 1 although the
    // index has already been settled.
    if (auto removed = remove_leaving_files(report); !removed) return failed(removed.error(), err);
  }
  out << report_table(reports, std::chrono::steady_clock::now() - started) << index_report_line(*index);
  return 0;
}

// --set-rollout and --refresh: a new index from the tree's, nothing else.
int rewrite_index(const PublishArgs& args, const PublishSettings& settings, std::uint64_t now, std::ostream& out,
                  std::ostream& err) {
  std::optional<signing::MinisignSecretKey> key;
  if (args.key) {
    auto unlocked = unlock_key(*args.key, settings);
    if (!unlocked) return failed(unlocked.error().with_context("the index was not changed"), err);
    key.emplace(std::move(*unlocked));
  }
  const PublishTree tree(args.dir);
  // Checked before locking because lock_tree creates directories: a mistyped DIR would otherwise
  // leave a new directory behind. The check is repeated under the lock, where the answer can no
  // longer be changed by another publisher.
  if (!is_present(tree.index_file())) {
    return failed(Error("there is no " + files::display_path(tree.index_file()) + ": publish a build first"), err);
  }
  auto lock = lock_tree(tree, err);
  if (!lock) return failed(lock.error(), err);
  auto previous = read_tree_index(tree);
  if (!previous) return failed(previous.error().with_context("the index was not changed"), err);
  if (!*previous) {
    return failed(Error("there is no " + files::display_path(tree.index_file()) + ": publish a build first"), err);
  }
  // Refers into `previous`, which must stay alive and unmoved while `next` is made from it.
  const ReleaseIndex& current = (*previous)->index;

  ReleaseIndex next;
  if (args.command == Command::refresh) {
    next = refreshed_index(current, now, args.expires_in_days);
  } else {
    auto changed = index_with_rollouts(current, args.shares, now);
    if (!changed) return failed(changed.error().with_context("the index was not changed"), err);
    next = std::move(*changed);
    // Changing shares keeps the old expiry, which may have passed. An index that expires exactly
    // at `now` counts as expired. This is a note and not an error, so the new shares are still
    // written.
    if (next.expires_at <= now) {
      err << "note: " << INDEX_FILE << " expired at " << utc_text(static_cast<std::time_t>(next.expires_at))
          << ": devices refuse it until --refresh signs it again\n";
    }
  }
  // A refreshed index has the same binaries as before, so without `even_if_same` it would be taken
  // as unchanged and keep its old expiry. Setting a share that a binary already has can leave the
  // index unwritten.
  auto index = settle_index(tree, *previous, std::move(next), key, now, args.command == Command::refresh);
  if (!index) return failed(index.error().with_context("cannot write the index"), err);
  if (args.command == Command::set_rollout) {
    // Printed from the settled index, so a named binary appears with its share even when nothing
    // had to be written.
    for (const auto& [name, binary] : index->index.binaries) {
      if (args.shares.contains(name)) {
        out << name << "  " << binary.sha256 << "  " << binary.rollout_id << "  "
            << rollout_percent_text(binary.rollout) << " %\n";
      }
    }
  }
  out << index_report_line(*index);
  return 0;
}

}  // namespace

UnixClock system_unix_clock() {
  return [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
}

int publisher_main(std::span<const std::string> argv, const Environment& environment, const UnixClock& clock,
                   std::ostream& out, std::ostream& err) {
  ParseOutcome parsed = parse_publish_args(argv, out, err);
  // Help and version also end here, with status 0, before the settings are loaded.
  if (!parsed.args) return parsed.exit_status;
  const PublishArgs& args = *parsed.args;
  // Usage errors show the last part of argv[0]: "/usr/bin/tool" gives "tool". The fixed name
  // covers an empty `argv`.
  const std::string program_name =
      argv.empty() ? std::string("orvex-firmware-publish") : std::filesystem::path(argv[0]).filename().string();
  const PublishSettings settings = load_settings(environment);
  // The clock is read before any wait for the lock, so the times written are those of the start of
  // the run.
  if (args.command == Command::publish) return publish(args, program_name, settings, clock(), out, err);
  return rewrite_index(args, settings, clock(), out, err);
}

}  // namespace orvex::publish
