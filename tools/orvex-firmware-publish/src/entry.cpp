#include "entry.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "cli.hpp"
#include "new_build.hpp"
#include "patch_budget.hpp"
#include "password.hpp"
#include "files/durable_file.hpp"
#include "files/file_lock.hpp"
#include "signing/minisign_secret_key.hpp"
#include "signing/minisign_signing.hpp"
#include "publish_all.hpp"
#include "progress_line.hpp"
#include "publish_tree.hpp"
#include "report_table.hpp"

namespace orvex::publish {

namespace {

constexpr int FAILED = 1;
constexpr std::string_view UNTRUSTED_COMMENT = "signature from orvex-firmware-publish, key ";

int failed(const Error& error, std::ostream& err) {
  err << error.report();
  return FAILED;
}

// Signs every build now, so the secret key is unlocked only for the
// moment it is needed and gone before any file is written.
Expected<std::vector<std::string>> sign_builds(const std::string& key_path, const std::vector<NewBuild>& builds,
                                               const PublishSettings& settings,
                                               std::optional<minisign::MinisignPublicKey>& signer) {
  auto key = signing::read_minisign_secret_key(
      key_path, [&settings] { return read_key_password(settings.password_file); });
  if (!key) return std::move(key).error();
  signer = key->public_key();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string untrusted = std::string(UNTRUSTED_COMMENT) + minisign::minisign_key_id_hex(key->key_id());
  std::vector<std::string> signatures;
  for (const NewBuild& build : builds) {
    const std::string object = latest_object_name(build.binary);
    auto signature = signing::sign_minisign_prehashed(*key, build.bytes, signature_comment(object, now), untrusted);
    if (!signature) return std::move(signature).error().with_context("cannot sign " + object);
    signatures.push_back(std::move(*signature));
  }
  return signatures;
}

// Holds the tree's lock, waiting (and saying so) while another publisher
// has it.
Expected<files::FileLock> lock_tree(const PublishTree& tree, std::ostream& err) {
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

}  // namespace

int publisher_main(std::span<const std::string> argv, const Environment& environment, std::ostream& out,
                   std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  ParseOutcome parsed = parse_publish_args(argv, out, err);
  if (!parsed.args) return parsed.exit_status;
  const PublishArgs& args = *parsed.args;
  const std::string program_name =
      argv.empty() ? std::string("orvex-firmware-publish") : std::filesystem::path(argv[0]).filename().string();

  auto arguments = parse_build_arguments(args.builds);
  if (!arguments) return usage_error(program_name, arguments.error().one_line(), err);
  const PublishSettings settings = load_settings(environment);

  // Every input is read and checked before anything is written.
  std::vector<NewBuild> builds;
  for (const BuildArgument& argument : *arguments) {
    auto build = read_new_build(argument);
    if (!build) return failed(build.error().with_context("nothing was published"), err);
    builds.push_back(std::move(*build));
  }
  std::vector<std::string> signatures;
  std::optional<minisign::MinisignPublicKey> signer;
  if (args.key) {
    auto signed_builds = sign_builds(*args.key, builds, settings, signer);
    if (!signed_builds) return failed(signed_builds.error().with_context("nothing was published"), err);
    signatures = std::move(*signed_builds);
  }

  auto patch_limits = patch_limits_for(args.jobs, args.memory, builds);
  if (!patch_limits) return failed(patch_limits.error().with_context("nothing was published"), err);
  ProgressLine progress(err, is_terminal_stderr(err));

  const PublishTree tree(args.dir);
  auto lock = lock_tree(tree, err);
  if (!lock) return failed(lock.error(), err);
  std::vector<PublishOptions> options;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    options.push_back({args.keep, {}, signer, *patch_limits, &progress, args.patch_format});
    if (args.key) options.back().signature = signatures[i];
  }
  const PublishOutcome outcome = publish_builds(tree, builds, options, err);
  const std::vector<BuildReport>& reports = outcome.reports;
  if (outcome.failure) {
    if (!reports.empty()) out << report_table(reports, std::chrono::steady_clock::now() - started);
    return failed(*outcome.failure, err);
  }
  out << report_table(reports, std::chrono::steady_clock::now() - started);
  return 0;
}

}  // namespace orvex::publish
