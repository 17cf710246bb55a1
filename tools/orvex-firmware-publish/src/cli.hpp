#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "release_index.hpp"

namespace orvex::publish {

// What the command does: publish builds (and write the index), change
// rollout shares in the index, or sign the same index again.
enum class Command { publish, set_rollout, refresh };

inline constexpr std::uint64_t DEFAULT_EXPIRES_IN_DAYS = 7;
inline constexpr std::uint64_t MAX_EXPIRES_IN_DAYS = 366;

// The command line as typed; NAME=FILE arguments are checked later.
struct PublishArgs {
  Command command = Command::publish;
  std::optional<std::string> key;
  std::size_t keep = 5;
  unsigned jobs = 0;                    // patches made at once; 0: one per usable core
  std::optional<std::uint64_t> memory;  // the publisher's memory limit in bytes
  std::uint32_t patch_format = 1;       // the newest patch format version the devices read
  // --rollout: for the new builds of this publish; nothing: every device.
  std::optional<RolloutShare> rollout;
  std::uint64_t expires_in_days = DEFAULT_EXPIRES_IN_DAYS;
  std::string dir;
  std::vector<std::string> builds;
  // --set-rollout's NAME=PERCENT, checked against the catalogue.
  std::map<std::string, RolloutShare> shares;
};

// Either the arguments, or the status to exit with after help or the
// version (0, on `out`) or a usage error (2, on `err`) has been written.
struct ParseOutcome {
  std::optional<PublishArgs> args;
  int exit_status = 0;
};

inline constexpr int USAGE_ERROR = 2;
// The most earlier builds kept: each costs a patch per publish.
inline constexpr std::size_t MAX_KEEP = 100;
inline constexpr unsigned MAX_JOBS = 1024;

[[nodiscard]] std::string help_footer();

[[nodiscard]] ParseOutcome parse_publish_args(std::span<const std::string> argv, std::ostream& out,
                                              std::ostream& err);

// Writes a usage error ("error: <what>", the usage line, where help is) on
// `err`; returns USAGE_ERROR.
int usage_error(std::string_view program_name, std::string_view what, std::ostream& err);

}  // namespace orvex::publish
