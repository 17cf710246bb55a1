#include "cli.hpp"

#include <filesystem>

#include <CLI/CLI.hpp>

#include "catalogue/catalogue.hpp"
#include "common/byte_count.hpp"
#include "common/version.hpp"
#include "release_index.hpp"
#include "settings.hpp"

namespace orvex::publish {

namespace {

constexpr const char* DESCRIPTION =
    "Publishes new builds of the fleet's services into a firmware tree: the latest object, its minisign "
    "signature, binary patches from the builds published before, and a signed index of them all.";
constexpr std::string_view USAGE =
    " [--key SECRET_KEY_FILE] [--keep N] [--jobs N] [--memory SIZE] [--patch-format N] [--rollout PERCENT] "
    "[--expires-in DAYS] DIR NAME=FILE...";
constexpr std::string_view SET_ROLLOUT_USAGE = " [--key SECRET_KEY_FILE] --set-rollout NAME=PERCENT... DIR";
constexpr std::string_view REFRESH_USAGE = " [--key SECRET_KEY_FILE] [--expires-in DAYS] --refresh DIR";

std::string program_name_of(std::span<const std::string> argv) {
  return argv.empty() ? std::string("orvex-firmware-publish") : std::filesystem::path(argv[0]).filename().string();
}

// --keep: decimal digits only, 0 to MAX_KEEP.
std::optional<std::size_t> parse_keep(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t value = std::stoul(std::string(text));
  if (value > MAX_KEEP) return std::nullopt;
  return value;
}

// --expires-in: whole days, 1 to MAX_EXPIRES_IN_DAYS.
std::optional<std::uint64_t> parse_days(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::uint64_t value = std::stoull(std::string(text));
  if (value == 0 || value > MAX_EXPIRES_IN_DAYS) return std::nullopt;
  return value;
}

// --set-rollout's NAME=PERCENT arguments; the error says which is wrong.
Expected<std::map<std::string, RolloutShare>> parse_shares(std::span<const std::string> arguments) {
  std::map<std::string, RolloutShare> shares;
  for (const std::string& argument : arguments) {
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) return Error("'" + argument + "' is not NAME=PERCENT");
    const std::string name = argument.substr(0, equals);
    if (catalogue::find_catalogue_entry(name) == nullptr) return catalogue::unsupported_binary_error(name);
    const auto share = parse_rollout_percent(std::string_view(argument).substr(equals + 1));
    if (!share) return Error("'" + argument + "': the percentage is not 0 to 100 with at most two decimals");
    if (!shares.emplace(name, *share).second) return Error("'" + name + "' is given twice");
  }
  return shares;
}

// --jobs: decimal digits only, 1 to MAX_JOBS.
std::optional<unsigned> parse_jobs(std::string_view text) {
  const auto value = parse_byte_count(text, "");
  if (!value || *value == 0 || *value > MAX_JOBS) return std::nullopt;
  return static_cast<unsigned>(*value);
}

}  // namespace

std::string help_footer() {
  std::string names;
  for (const auto& entry : catalogue::ALLOWED_BINARIES) names += (names.empty() ? "" : ", ") + std::string(entry.binary);
  std::string text =
      "NAME is one of: " + names +
      ".\n"
      "FILE is the new build (an ELF file), copied to DIR/NAME-latest.firmware and\n"
      "DIR/builds/NAME/<sha256>.firmware; DIR/release.json (the index, signed with --key)\n"
      "is written last of all.\n"
      "PERCENT is 0 to 100 with at most two decimals.\n"
      "\n"
      "Also:\n"
      "  " + std::string("orvex-firmware-publish") + std::string(SET_ROLLOUT_USAGE) + "\n"
      "  " + std::string("orvex-firmware-publish") + std::string(REFRESH_USAGE) + "\n"
      "\n"
      "Environment:\n";
  for (const SettingRow& row : setting_table()) {
    text += "  " + std::string(row.name) + "  " + std::string(row.help) + "\n      default: " +
            std::string(row.default_text) + "\n";
  }
  return text +
         "\n"
         "Exit status:\n"
         "  0  every build was published (or the index rewritten), or help was shown\n"
         "  1  a build, the key, the tree or its index could not be used (nothing is written for a bad input)\n"
         "  2  usage error\n"
         "\n"
         "See orvex-firmware-publish(1).";
}

int usage_error(std::string_view program_name, std::string_view what, std::ostream& err) {
  err << "error: " << what << "\n\nUsage: " << program_name << USAGE << "\n       " << program_name
      << SET_ROLLOUT_USAGE << "\n       " << program_name << REFRESH_USAGE
      << "\n\nFor more information, try '--help'.\n";
  return USAGE_ERROR;
}

ParseOutcome parse_publish_args(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  const std::string program_name = program_name_of(argv);
  CLI::App app(DESCRIPTION, program_name);
  app.footer(help_footer());
  app.set_version_flag("--version", std::string(program_name) + " " + std::string(VERSION));
  PublishArgs args;
  std::string keep = std::to_string(args.keep);
  std::string rollout = "100";
  std::string expires_in = std::to_string(args.expires_in_days);
  bool set_rollout = false;
  bool refresh = false;
  app.add_option("--key", args.key, "sign each latest object and the index with this minisign secret key")
      ->type_name("SECRET_KEY_FILE");
  CLI::Option* keep_option =
      app.add_option("--keep", keep, "earlier builds to keep, with a patch from each (0 to 100)")
          ->type_name("N")
          ->default_str(keep);
  std::string jobs;
  std::string memory;
  std::string patch_format = "1";
  CLI::Option* jobs_option =
      app.add_option("--jobs", jobs, "patches made at once (1 to 1024; default: one per usable core)")->type_name("N");
  CLI::Option* memory_option =
      app.add_option("--memory", memory,
                     "the most memory to use, in bytes with K, M or G (default: 3/4 of the available memory)")
          ->type_name("SIZE");
  CLI::Option* patch_format_option =
      app.add_option("--patch-format", patch_format,
                     "newest patch format the devices read: 1, or 2 (smaller patches; devices of this release or later)")
          ->type_name("N")
          ->default_str(patch_format);
  CLI::Option* rollout_option =
      app.add_option("--rollout", rollout, "share of the devices, in percent, that take the new builds")
          ->type_name("PERCENT")
          ->default_str(rollout);
  CLI::Option* expires_option =
      app.add_option("--expires-in", expires_in, "days until the index expires (1 to 366)")
          ->type_name("DAYS")
          ->default_str(expires_in);
  app.add_flag("--set-rollout", set_rollout,
               "change the share of published builds in the index: NAME=PERCENT... DIR");
  app.add_flag("--refresh", refresh, "sign the same index again, with a new expiry: DIR");
  app.add_option("DIR", args.dir, "the firmware tree (created when missing)")->type_name("")->required();
  app.add_option("NAME=FILE", args.builds, "a build to publish as NAME's latest")->type_name("");

  std::vector<std::string> tokens(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  std::reverse(tokens.begin(), tokens.end());
  try {
    app.parse(tokens);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, usage_error(program_name, e.what(), err)};
  }
  const auto refuse = [&](const std::string& what) {
    return ParseOutcome{std::nullopt, usage_error(program_name, what, err)};
  };
  const auto kept = parse_keep(keep);
  if (!kept) return refuse("--keep: '" + keep + "' is not a number from 0 to " + std::to_string(MAX_KEEP));
  args.keep = *kept;
  if (!jobs.empty()) {
    const auto parsed_jobs = parse_jobs(jobs);
    if (!parsed_jobs) {
      const std::string why = "--jobs: '" + jobs + "' is not a number from 1 to " + std::to_string(MAX_JOBS);
      return {std::nullopt, usage_error(program_name, why, err)};
    }
    args.jobs = *parsed_jobs;
  }
  if (!memory.empty()) {
    args.memory = parse_byte_count(memory, "KMG");
    if (!args.memory || *args.memory == 0) {
      const std::string why = "--memory: '" + memory + "' is not a size in bytes above 0, optionally with K, M or G";
      return {std::nullopt, usage_error(program_name, why, err)};
    }
  }
  if (patch_format != "1" && patch_format != "2") {
    return {std::nullopt, usage_error(program_name, "--patch-format: '" + patch_format + "' is not 1 or 2", err)};
  }
  args.patch_format = patch_format == "2" ? 2 : 1;

  const auto share = parse_rollout_percent(rollout);
  if (!share) return refuse("--rollout: '" + rollout + "' is not a percentage from 0 to 100 with at most two decimals");
  if (rollout_option->count() > 0) args.rollout = *share;
  const auto days = parse_days(expires_in);
  if (!days) return refuse("--expires-in: '" + expires_in + "' is not a number of days from 1 to " +
                           std::to_string(MAX_EXPIRES_IN_DAYS));
  args.expires_in_days = *days;

  if (set_rollout && refresh) return refuse("--set-rollout and --refresh are two commands: give one");
  if (set_rollout) {
    args.command = Command::set_rollout;
    for (const CLI::Option* option :
         {keep_option, jobs_option, memory_option, patch_format_option, rollout_option, expires_option}) {
      if (option->count() > 0) return refuse(option->get_name() + " does not go with --set-rollout");
    }
    // Every operand in order: NAME=PERCENT... then DIR.
    std::vector<std::string> operands{args.dir};
    operands.insert(operands.end(), args.builds.begin(), args.builds.end());
    if (operands.size() < 2) return refuse("--set-rollout needs NAME=PERCENT... and DIR");
    args.dir = operands.back();
    auto shares = parse_shares(std::span(operands).first(operands.size() - 1));
    if (!shares) return refuse(shares.error().one_line());
    args.shares = std::move(*shares);
    args.builds.clear();
  } else if (refresh) {
    args.command = Command::refresh;
    for (const CLI::Option* option : {keep_option, jobs_option, memory_option, patch_format_option, rollout_option}) {
      if (option->count() > 0) return refuse(option->get_name() + " does not go with --refresh");
    }
    if (!args.builds.empty()) return refuse("--refresh takes DIR only");
  } else if (args.builds.empty()) {
    return refuse("NAME=FILE is required");
  }
  return {std::move(args), 0};
}

}  // namespace orvex::publish
