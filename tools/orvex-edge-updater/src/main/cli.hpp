#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace orvex::cli {

// What the command line asked for, exactly as typed: nothing is trimmed,
// split or checked here.
struct UpdaterArgs {
  bool all = false;
  std::vector<std::string> binary;
  std::optional<std::string> base_url;
  // --status: print what is installed and end; never with --all or --binary.
  bool status = false;
  // --check: print what a plan of the targets (--all, --binary; none: all)
  // would do after the release index, changing nothing; never with --status.
  bool check = false;
};

// One-shot mode when --all or any --binary was given; server mode otherwise.
[[nodiscard]] inline bool is_one_shot(const UpdaterArgs& args) { return args.all || !args.binary.empty(); }

// Either the parsed arguments, or the status to exit with after help (0, on
// `out`) or a usage error (2, on `err`) has been written.
struct ParseOutcome {
  std::optional<UpdaterArgs> args;
  int exit_status = 0;
};

inline constexpr const char* DESCRIPTION =
    "Pi edge firmware deploy engine (gRPC for HMI; optional one-shot for automation).";

// The end of the help: what a reader asks next (modes, environment, exit
// statuses, where the manual is).
[[nodiscard]] std::string help_footer();

// `argv[0]` is the program path; its file name is shown in the usage line.
[[nodiscard]] ParseOutcome parse_updater_args(std::span<const std::string> argv, std::ostream& out,
                                              std::ostream& err);

}  // namespace orvex::cli
