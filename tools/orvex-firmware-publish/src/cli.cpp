#include "cli.hpp"

#include <filesystem>

#include <CLI/CLI.hpp>

#include "common/byte_count.hpp"
#include "common/version.hpp"
#include "catalogue/catalogue.hpp"
#include "settings.hpp"

namespace orvex::publish {

namespace {

constexpr const char* DESCRIPTION =
    "Publishes new builds of the fleet's services into a firmware tree: the latest object, its minisign "
    "signature, and binary patches from the builds published before.";
constexpr std::string_view USAGE = " [--key SECRET_KEY_FILE] [--keep N] [--jobs N] [--memory SIZE] [--patch-format N] DIR NAME=FILE...";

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
      "FILE is the new build (an ELF file), copied to DIR/NAME-latest.firmware.\n"
      "\n"
      "Environment:\n";
  for (const SettingRow& row : setting_table()) {
    text += "  " + std::string(row.name) + "  " + std::string(row.help) + "\n      default: " +
            std::string(row.default_text) + "\n";
  }
  return text +
         "\n"
         "Exit status:\n"
         "  0  every build was published, or help was shown\n"
         "  1  a build, the key or the tree could not be used (nothing is written for a bad input)\n"
         "  2  usage error\n"
         "\n"
         "See orvex-firmware-publish(1).";
}

int usage_error(std::string_view program_name, std::string_view what, std::ostream& err) {
  err << "error: " << what << "\n\nUsage: " << program_name << USAGE << "\n\nFor more information, try '--help'.\n";
  return USAGE_ERROR;
}

ParseOutcome parse_publish_args(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  const std::string program_name = program_name_of(argv);
  CLI::App app(DESCRIPTION, program_name);
  app.footer(help_footer());
  app.set_version_flag("--version", std::string(program_name) + " " + std::string(VERSION));
  PublishArgs args;
  std::string keep = std::to_string(args.keep);
  app.add_option("--key", args.key, "sign each latest object with this minisign secret key")
      ->type_name("SECRET_KEY_FILE");
  app.add_option("--keep", keep, "earlier builds to keep, with a patch from each (0 to 100)")
      ->type_name("N")
      ->default_str(keep);
  std::string jobs;
  std::string memory;
  std::string patch_format = "1";
  app.add_option("--jobs", jobs, "patches made at once (1 to 1024; default: one per usable core)")->type_name("N");
  app.add_option("--memory", memory,
                 "the most memory to use, in bytes with K, M or G (default: 3/4 of the available memory)")
      ->type_name("SIZE");
  app.add_option("--patch-format", patch_format,
                 "newest patch format the devices read: 1, or 2 (smaller patches; devices of this release or later)")
      ->type_name("N")
      ->default_str(patch_format);
  app.add_option("DIR", args.dir, "the firmware tree (created when missing)")->type_name("")->required();
  app.add_option("NAME=FILE", args.builds, "a build to publish as NAME's latest")->type_name("")->required();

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
  const auto kept = parse_keep(keep);
  if (!kept) {
    return {std::nullopt,
            usage_error(program_name, "--keep: '" + keep + "' is not a number from 0 to " + std::to_string(MAX_KEEP), err)};
  }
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
  return {std::move(args), 0};
}

}  // namespace orvex::publish
