#include "main/cli.hpp"

#include <filesystem>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "common/unicode.hpp"
#include "main/settings.hpp"

namespace orvex::cli {

namespace {

constexpr int USAGE_ERROR = 2;

const CLI::Validator utf8_text(
    [](std::string& value) { return is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8 text"); },
    "");

std::unique_ptr<CLI::App> make_app(const std::string& program_name, UpdaterArgs& args) {
  auto app = std::make_unique<CLI::App>(DESCRIPTION, program_name);
  app->footer(help_footer());
  app->add_flag("--all", args.all)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app->add_option("--binary", args.binary)->type_name("BINARY")->allow_extra_args(false)->check(utf8_text);
  app->add_option("--base-url", args.base_url)->type_name("BASE_URL")->check(utf8_text);
  // Refused together with --all or --binary after the parse (see
  // parse_prefix), so the help lines of the other options stay as they are.
  app->add_flag("--status", args.status)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app->add_flag("--check", args.check)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  return app;
}

// CLI11 wants argv in reverse order, without the program name. "--opt=" is
// spelled out as "--opt" "" so an empty value stays a value.
std::vector<std::string> reversed_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (arg == "--binary=" || arg == "--base-url=") {
      out.push_back(arg.substr(0, arg.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  return {out.rbegin(), out.rend()};
}

bool takes_value(const std::string& arg) { return arg == "--binary" || arg == "--base-url"; }

struct PrefixParse {
  bool accepted = false;  // CLI11 threw nothing
  ParseOutcome outcome;
};

// One parse of `args`: its arguments, or help on `out` (exit 0) or a usage
// error on `err` (exit 2).
PrefixParse parse_prefix(const std::string& program_name, std::span<const std::string> args, std::ostream& out,
                         std::ostream& err) {
  UpdaterArgs parsed;
  auto app = make_app(program_name, parsed);
  auto tokens = reversed_args(args);
  const auto usage_error = [&](std::string_view what) {
    auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
    err << "error: " << what << "\n\n"
        << (formatter ? formatter->make_usage(app.get(), program_name) : "Usage: " + program_name + "\n")
        << "\nFor more information, try '--help'.\n";
    return PrefixParse{false, {std::nullopt, USAGE_ERROR}};
  };
  try {
    app->parse(tokens);
  } catch (const CLI::CallForHelp&) {
    out << app->help();
    return {false, {std::nullopt, 0}};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // Like an unknown argument, judged on the whole prefix: a longer prefix
  // holds both options too, so the search for the first rejected one holds.
  if (parsed.status && (parsed.all || !parsed.binary.empty())) {
    return usage_error("--status cannot be used with --all or --binary");
  }
  if (parsed.status && parsed.check) return usage_error("--status cannot be used with --check");
  return {true, {std::move(parsed), 0}};
}

}  // namespace

std::string help_footer() {
  std::string text =
      "Modes:\n"
      "  server (no --all, no --binary): serves the gRPC service for the HMI\n"
      "  one-shot (--all or --binary): runs one update plan; progress on stdout\n"
      "  status (--status): prints each binary's file, unit and last update\n"
      "  check (--check, with --all or --binary, or alone for all): what a plan would\n"
      "    do after the release index, and the bytes it would fetch; changes nothing\n"
      "\n"
      "Environment:\n";
  for (const SettingRow& row : setting_table()) {
    text += "  " + std::string(row.name) + "  " + std::string(row.help) + "\n      default: " + row.default_text + "\n";
  }
  return text +
         "\n"
         "Exit status:\n"
         "  0    the plan finished, help was shown, or --status printed its report\n"
         "       (--check: it printed what a plan would do)\n"
         "  1    the plan failed, the server could not start or serve, or a setting\n"
         "       was rejected (any mode, --status too)\n"
         "       (--check: the release index could not be had or was refused)\n"
         "  2    usage error, or the target list was rejected\n"
         "  101  the runtime could not be built\n"
         "\n"
         "See orvex-edge-updater(1).";
}

ParseOutcome parse_updater_args(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  const std::string program_name =
      argv.empty() ? std::string("orvex-edge-updater") : std::filesystem::path(argv[0]).filename().string();
  const auto args = argv.empty() ? argv : argv.subspan(1);
  if (args.empty()) return {UpdaterArgs{}, 0};

  // The whole command line accepted is the common case: one parse.
  std::ostringstream scratch;
  PrefixParse whole = parse_prefix(program_name, args, scratch, scratch);
  if (whole.accepted) return std::move(whole.outcome);

  // CLI11 checks some things (unknown arguments, repeated options) only at
  // the end, so the message is taken from the shortest rejected prefix: the
  // left-most argument that is not accepted decides it. A prefix that stops
  // right after an option whose value comes next is not judged. A longer
  // prefix holds every token of a shorter one, so once a prefix is rejected
  // every longer one is too, and a binary search finds the shortest in
  // O(n log n) parses rather than one parse per argument.
  std::vector<std::size_t> judged;
  for (std::size_t count = 1; count < args.size(); ++count) {
    if (!takes_value(args[count - 1])) judged.push_back(count);
  }
  judged.push_back(args.size());
  std::size_t low = 0, high = judged.size() - 1;  // judged[high] is rejected
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    scratch.str({});
    if (parse_prefix(program_name, args.first(judged[middle]), scratch, scratch).accepted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return parse_prefix(program_name, args.first(judged[high]), out, err).outcome;
}

}  // namespace orvex::cli
